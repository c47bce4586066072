// The settings window: a title bar that moves the frameless window, a rail of
// three tabs and the selected tab's pane. It keeps an editable working copy
// of the whole settings record, saves it through the core and closes by
// hiding its window. The page lives as long as the program, so the working
// copy, the tab and unsaved edits survive closing and reopening the window;
// a copy without unsaved edits is read again each time the window is shown,
// and a save sets only the keys the user changed.
import { ChatText, CursorClick, SlidersHorizontal, User, X } from '@phosphor-icons/react';
import { useCallback, useEffect, useRef, useState, type ComponentType } from 'react';
import { errorText, getCurrentWindow, invoke, ownSubscription, type EventRecord } from '../bridge';
import { takeHeldEvent } from '../shell/heldEvents';
import { ConfigPane } from './ConfigPane';
import { loadedRecord, isDirty, keysToSave, rebased, FILL_IN, type AppConfig } from './config';
import { onWindowVisibility } from '../overlay/visibility';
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

const readFailed = (error: unknown) => console.error(`[SettingsView] get_config failed: ${errorText(error)}`);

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
  /** Why the last save was refused (a key that cannot be sent, a full disk), or ''. */
  const [saveError, setSaveError] = useState('');
  const [reportText, setReportText] = useState('');
  const standing = useAccountState();
  // The latest of both, as soon as they are set: answers that arrive later
  // check against them whether the window's copy moved on meanwhile.
  const workingRef = useRef(working);
  const savedRef = useRef(saved);
  const live = useRef(true);
  // Numbers the reads of the settings: only the latest one's answer counts.
  const reads = useRef(0);
  const putWorking = useCallback((record: AppConfig) => {
    workingRef.current = record;
    setWorking(record);
  }, []);
  const putSaved = useCallback((record: AppConfig) => {
    savedRef.current = record;
    setSaved(record);
  }, []);

  /** Reads the settings; the answer is taken only if the window's copy is as it was when asked. */
  const read = useCallback(() => {
    const ticket = ++reads.current;
    const askedSaved = savedRef.current;
    const askedWorking = workingRef.current;
    invoke<unknown>('get_config').then(
      (answer) => {
        const moved = savedRef.current !== askedSaved || workingRef.current !== askedWorking;
        if (!live.current || ticket !== reads.current || moved) return;
        const record = loadedRecord(answer);
        putWorking(record);
        putSaved(record);
      },
      readFailed,
    );
  }, [putWorking, putSaved]);

  useEffect(() => {
    live.current = true;
    const report = (record: EventRecord) => {
      if (!live.current) return;
      setReportText(typeof record.payload === 'string' ? record.payload : '');
      setTab('support');
    };
    const remove = ownSubscription(
      getCurrentWindow()
        .listen<unknown>('report-reply', report)
        .then((unlisten) => {
          // A reply reported before this view listened: the page loads the
          // view when the window is first shown, and the core sends the
          // reply as it shows the window.
          const early = takeHeldEvent('report-reply');
          if (early) report(early);
          return unlisten;
        }),
      '[SettingsView] could not listen to "report-reply"',
    );
    read();
    // The file may have changed while the window was hidden (by hand, by
    // another save): a window with no unsaved changes shows it as it is now.
    const removeVisibility = onWindowVisibility((shown) => {
      if (shown && !isDirty(savedRef.current, workingRef.current)) read();
    });
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        closeSettings();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => {
      live.current = false;
      remove();
      removeVisibility();
      window.removeEventListener('keydown', onKey);
    };
  }, [read]);

  const change = useCallback(
    (partial: Partial<AppConfig>) => {
      setJustSaved(false);
      setSaveError('');
      putWorking({ ...workingRef.current, ...partial });
    },
    [putWorking],
  );

  const save = useCallback(() => {
    const sent = workingRef.current;
    const keys = savedRef.current ? keysToSave(savedRef.current, sent) : undefined;
    invoke('save_config_cmd', { config: sent, keys }).then(
      () => {
        if (!live.current) return;
        putSaved(sent);
        setSaveError('');
        setJustSaved(true);
        // Not cancelled by a later save or change: the first timer ends "Saved".
        setTimeout(() => setJustSaved(false), SAVED_MS);
        // The file now holds the keys sent and whatever changed elsewhere;
        // the window takes those too, keeping edits made since sending.
        const ticket = ++reads.current;
        invoke<unknown>('get_config').then(
          (answer) => {
            // A later save or read takes over.
            if (!live.current || ticket !== reads.current || savedRef.current !== sent) return;
            const stored = loadedRecord(answer);
            putWorking(rebased(workingRef.current, sent, stored));
            putSaved(stored);
          },
          readFailed,
        );
      },
      (error) => {
        const sentence = errorText(error);
        console.error(`[SettingsView] save_config_cmd failed: ${sentence}`);
        if (live.current) setSaveError(sentence);
      },
    );
  }, [putWorking, putSaved]);

  const discard = useCallback(() => {
    if (savedRef.current) putWorking(savedRef.current);
  }, [putWorking]);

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
              saveError={saveError}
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
