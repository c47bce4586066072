// The settings window: a title bar that moves the frameless window, a rail of
// three tabs and the selected tab's pane. It keeps an editable working copy
// of the whole settings record, saves it through the core and closes by
// hiding its window. The page lives as long as the program, so the working
// copy, the tab and unsaved edits survive closing and reopening the window.
import { ChatText, CursorClick, SlidersHorizontal, User, X } from '@phosphor-icons/react';
import { useCallback, useEffect, useRef, useState, type ComponentType } from 'react';
import { errorText, getCurrentWindow, invoke, ownSubscription } from '../bridge';
import { ConfigPane } from './ConfigPane';
import { loadedRecord, isDirty, FILL_IN, type AppConfig } from './config';
import { ProfilePane } from './ProfilePane';
import { SupportPane } from './SupportPane';
import { useAccountState } from './useAccountState';
import styles from './SettingsView.module.css';

/** How long the Save button reads "Saved". */
export const SAVED_MS = 2000;

type TabId = 'profile' | 'config' | 'support';

const TABS: readonly { id: TabId; label: string; Icon: ComponentType<{ size?: number }> }[] = [
  { id: 'profile', label: 'Profile', Icon: User },
  { id: 'config', label: 'Configuration', Icon: SlidersHorizontal },
  { id: 'support', label: 'Support', Icon: ChatText },
];

/** Closes the window: the core hides it, or failing that the page's own window. */
function closeSettings(): void {
  invoke('hide_settings').catch((error) => {
    console.error(`[SettingsView] hide_settings failed: ${errorText(error)}`);
    getCurrentWindow()
      .hide()
      .catch((hideError) => console.error(`[SettingsView] hiding the window failed: ${errorText(hideError)}`));
  });
}

export function SettingsView() {
  const [tab, setTab] = useState<TabId>('profile');
  const [working, setWorking] = useState<AppConfig>(() => structuredClone(FILL_IN) as AppConfig);
  const [saved, setSaved] = useState<AppConfig | null>(null);
  const [justSaved, setJustSaved] = useState(false);
  const [reportText, setReportText] = useState('');
  const standing = useAccountState();
  const workingRef = useRef(working);
  workingRef.current = working;

  useEffect(() => {
    let mounted = true;
    const remove = ownSubscription(
      getCurrentWindow().listen<unknown>('report-reply', (record) => {
        if (!mounted) return;
        setReportText(typeof record.payload === 'string' ? record.payload : '');
        setTab('support');
      }),
      '[SettingsView] could not listen to "report-reply"',
    );
    invoke<unknown>('get_config').then(
      (answer) => {
        if (!mounted) return;
        const record = loadedRecord(answer);
        setWorking(record);
        setSaved(record);
      },
      (error) => console.error(`[SettingsView] get_config failed: ${errorText(error)}`),
    );
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        closeSettings();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => {
      mounted = false;
      remove();
      window.removeEventListener('keydown', onKey);
    };
  }, []);

  const change = useCallback((partial: Partial<AppConfig>) => {
    setJustSaved(false);
    setWorking((current) => ({ ...current, ...partial }));
  }, []);

  const save = useCallback(() => {
    const sent = workingRef.current;
    invoke('save_config_cmd', { config: sent }).then(
      () => {
        setSaved(sent);
        setJustSaved(true);
        // Not cancelled by a later save or change: the first timer ends "Saved".
        setTimeout(() => setJustSaved(false), SAVED_MS);
      },
      (error) => console.error(`[SettingsView] save_config_cmd failed: ${errorText(error)}`),
    );
  }, []);

  const discard = useCallback(() => {
    if (saved) setWorking(saved);
  }, [saved]);

  const clearReport = useCallback(() => setReportText(''), []);

  if (!saved) {
    return (
      <div className={`${styles.root} ${styles.loading}`} role="status">
        Loading…
      </div>
    );
  }

  return (
    <div className={styles.root}>
      <header className={styles.titleBar} data-drag-region="">
        <CursorClick size={14} className={styles.titleIcon} aria-hidden />
        <span className={styles.title}>Tarvik settings</span>
        <button type="button" className={styles.close} title="Close (Esc)" aria-label="Close" onClick={closeSettings}>
          <X size={14} />
        </button>
      </header>
      <div className={styles.body}>
        <nav className={styles.rail} aria-label="Settings sections">
          {TABS.map(({ id, label, Icon }) => (
            <button
              key={id}
              type="button"
              className={styles.tab}
              aria-current={tab === id ? 'page' : undefined}
              onClick={() => setTab(id)}
            >
              <Icon size={16} /> {label}
            </button>
          ))}
        </nav>
        <main className={styles.pane}>
          {tab === 'profile' && <ProfilePane standing={standing} />}
          {tab === 'config' && (
            <ConfigPane
              config={working}
              dirty={isDirty(saved, working)}
              justSaved={justSaved}
              onChange={change}
              onSave={save}
              onDiscard={discard}
            />
          )}
          {tab === 'support' && (
            <SupportPane signedIn={standing?.signed_in ?? false} reportText={reportText} onReportTaken={clearReport} />
          )}
        </main>
      </div>
    </div>
  );
}
