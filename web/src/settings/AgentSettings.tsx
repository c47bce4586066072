// The "Assistant" section of the Configuration tab: which assistant answers
// (the built-in one or an outside agent), whether the chosen agent is ready,
// and what it takes to make it ready: install commands, an install window, a
// sign-in, a new check and, once ready, its model. It edits only the working
// copy through onChange and saves nothing itself.
//
// Checks and model lists are slow (the core may wait a minute and more), so
// their results live in page-wide caches keyed by the settings they were made
// for, and checks run only at a few moments: when the section is shown, when
// Hermes moves between this computer and a server, when the window gains the
// focus while the chosen agent is not ready, and on "Check again".
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, getCurrentWindow, invoke, ownSubscription } from '../bridge';
import {
  agentCheckKey,
  agentSlot,
  checkNumbers,
  CHOICES,
  DEFAULT_REMOTE,
  displayName,
  isOutsideAgent,
  modelListCache,
  NOTES,
  OUTSIDE_AGENTS,
  problemReport,
  readinessCache,
  READINESS_FRESH_MS,
  readModelList,
  readReport,
  SIGN_IN_LABELS,
  signsInInBrowser,
  stateLabel,
  type ModelList,
  type OutsideAgent,
  type Report,
} from './agents';
import { CommandBox } from './CommandBox';
import type { AppConfig, RemoteHermes } from './config';
import { RemoteHermesForm } from './RemoteHermesForm';
import s from './settings.module.css';
import styles from './AgentSettings.module.css';

export interface AgentSettingsProps {
  config: AppConfig;
  onChange(partial: Partial<AppConfig>): void;
}

type Slots<T> = Partial<Record<string, T>>;

function initialReports(config: AppConfig): Slots<Report> {
  const reports: Slots<Report> = {};
  for (const agent of OUTSIDE_AGENTS) {
    const slot = agentSlot(agent, config);
    const cached = readinessCache.get(slot);
    if (cached) reports[slot] = cached.report;
  }
  return reports;
}

export function AgentSettings({ config, onChange }: AgentSettingsProps) {
  const [reports, setReports] = useState<Slots<Report>>(() => initialReports(config));
  const [checking, setChecking] = useState<Slots<boolean>>({});
  const [modelRefresh, setModelRefresh] = useState(0);
  const [error, setError] = useState('');
  const [waiting, setWaiting] = useState<OutsideAgent | null>(null);
  const signInNumber = useRef(0);
  const mounted = useRef(true);
  // The newest working copy for callbacks; changes made here land in it at
  // once, so a step that follows a change reads the changed copy.
  const latest = useRef(config);
  latest.current = config;

  const change = useCallback(
    (partial: Partial<AppConfig>) => {
      latest.current = { ...latest.current, ...partial };
      onChange(partial);
    },
    [onChange],
  );

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const runCheck = useCallback((agent: OutsideAgent, followUp?: () => void) => {
    const settings = latest.current;
    const slot = agentSlot(agent, settings);
    const key = agentCheckKey(agent, settings);
    const number = (checkNumbers.get(slot) ?? 0) + 1;
    checkNumbers.set(slot, number);
    setChecking((current) => ({ ...current, [slot]: true }));
    invoke<unknown>('check_agent', { agent, config: settings })
      .then(readReport, (failure) => problemReport(errorText(failure)))
      .then((report) => {
        if (checkNumbers.get(slot) !== number) return;
        readinessCache.set(slot, { key, report, at: Date.now() });
        if (!mounted.current) return;
        setReports((current) => ({ ...current, [slot]: report }));
        setChecking((current) => ({ ...current, [slot]: false }));
        followUp?.();
      });
  }, []);

  const ensureFresh = useCallback(
    (agent: OutsideAgent) => {
      const settings = latest.current;
      const slot = agentSlot(agent, settings);
      const cached = readinessCache.get(slot);
      const sameKey = cached !== undefined && cached.key === agentCheckKey(agent, settings);
      if (cached && !sameKey) setReports((current) => ({ ...current, [slot]: undefined }));
      if (!cached || !sameKey || Date.now() - cached.at > READINESS_FRESH_MS) runCheck(agent);
      else setReports((current) => ({ ...current, [slot]: cached.report }));
    },
    [runCheck],
  );

  const recheck = useCallback(
    (agent: OutsideAgent) => {
      runCheck(agent, () => {
        modelListCache.delete(agentCheckKey(agent, latest.current));
        setModelRefresh((count) => count + 1);
      });
    },
    [runCheck],
  );

  useEffect(() => {
    for (const agent of ['claude', 'codex', 'antigravity'] as const) ensureFresh(agent);
  }, [ensureFresh]);

  useEffect(() => {
    ensureFresh('hermes');
  }, [ensureFresh, config.hermes_remote]);

  // An install or sign-in finished in a terminal or the browser shows when
  // the user comes back to the window.
  useEffect(
    () =>
      ownSubscription(
        getCurrentWindow().onFocusChanged(({ payload: focused }) => {
          if (!focused || !mounted.current) return;
          const agent = latest.current.agent;
          if (!isOutsideAgent(agent)) return;
          const cached = readinessCache.get(agentSlot(agent, latest.current));
          if (cached && cached.report.state !== 'ready') runCheck(agent);
        }),
        '[AgentSettings] could not follow the window focus',
      ),
    [runCheck],
  );

  useEffect(() => setError(''), [config.agent]);

  const signIn = (agent: OutsideAgent, terminal = false) => {
    const number = ++signInNumber.current;
    const browser = !terminal && signsInInBrowser(agent);
    setError('');
    setWaiting(browser ? agent : null);
    const newest = () => mounted.current && signInNumber.current === number;
    invoke('agent_sign_in', { agent, config: latest.current, terminal })
      .then(
        () => {
          if (browser && newest()) runCheck(agent);
        },
        (failure) => {
          if (newest()) setError(errorText(failure));
        },
      )
      .finally(() => {
        if (newest()) setWaiting(null);
      });
  };

  const install = (agent: OutsideAgent) => {
    setError('');
    invoke('agent_install', { agent }).catch((failure) => {
      if (mounted.current) setError(errorText(failure));
    });
  };

  const removeServer = () => {
    change({ hermes_remote: false, remote: { ...DEFAULT_REMOTE } });
    setTimeout(() => {
      if (mounted.current) recheck('hermes');
    }, 0);
  };

  const chosen = config.agent;
  return (
    <section className={s.section}>
      <h2 className={s.sectionTitle}>Assistant</h2>
      <div className={styles.choices} role="radiogroup" aria-label="Assistant">
        {CHOICES.map(({ id, name }) => {
          const slot = agentSlot(id, config);
          const report = isOutsideAgent(id) ? reports[slot] : undefined;
          return (
            <label key={id} className={styles.choice}>
              <input type="radio" name="agent" checked={chosen === id} onChange={() => change({ agent: id })} />
              <span className={styles.choiceName}>{name}</span>
              {report ? (
                <span className={styles.choiceState} data-state={report.state}>
                  {stateLabel(report.state, id)}
                </span>
              ) : isOutsideAgent(id) && checking[slot] ? (
                <span className={styles.choiceState}>Checking…</span>
              ) : null}
            </label>
          );
        })}
      </div>
      {isOutsideAgent(chosen) && (
        <ChosenAgent
          agent={chosen}
          config={config}
          report={reports[agentSlot(chosen, config)]}
          checking={checking[agentSlot(chosen, config)] === true}
          waiting={waiting === chosen}
          error={error}
          modelRefresh={modelRefresh}
          onChange={change}
          onSignIn={(terminal) => signIn(chosen, terminal)}
          onInstall={() => install(chosen)}
          onRecheck={() => recheck(chosen)}
          onRemoved={removeServer}
        />
      )}
    </section>
  );
}

interface ChosenAgentProps {
  agent: OutsideAgent;
  config: AppConfig;
  report: Report | undefined;
  checking: boolean;
  waiting: boolean;
  error: string;
  modelRefresh: number;
  onChange(partial: Partial<AppConfig>): void;
  onSignIn(terminal?: boolean): void;
  onInstall(): void;
  onRecheck(): void;
  onRemoved(): void;
}

function ChosenAgent(props: ChosenAgentProps) {
  const { agent, config, report, checking, waiting, error, onChange } = props;
  const remote = agent === 'hermes' && config.hermes_remote;
  const showSignIn = report !== undefined && report.state !== 'not_installed' && (!remote || config.remote.folder !== '');
  const ready = report?.state === 'ready';
  const signInLabel = waiting
    ? 'Open the page again'
    : ready && agent !== 'hermes'
      ? 'Sign in again'
      : SIGN_IN_LABELS[agent];
  let note = `${NOTES[agent]} Anything it asks permission for appears for you to allow or deny.`;
  if (report && !ready) note += ' Press Save once it shows Ready.';
  return (
    <div className={styles.connect}>
      {agent === 'hermes' && (
        <div className={styles.segments} role="group" aria-label="Where Hermes runs">
          <button type="button" aria-pressed={!config.hermes_remote} onClick={() => onChange({ hermes_remote: false })}>
            This computer
          </button>
          <button type="button" aria-pressed={config.hermes_remote} onClick={() => onChange({ hermes_remote: true })}>
            A remote server
          </button>
        </div>
      )}
      <p className={report?.state === 'problem' ? s.error : s.hint} role="status">
        {report ? report.detail : 'Checking…'}
      </p>
      {report?.state === 'not_installed' &&
        report.install.map((step, index) => <CommandBox key={index} command={step.command} />)}
      {ready && (
        <AgentModelPicker
          key={`${agent} ${agent === 'hermes' && config.hermes_remote}`}
          agent={agent}
          config={config}
          refresh={props.modelRefresh}
          onChange={onChange}
        />
      )}
      {remote && (
        <RemoteHermesForm
          server={config.remote}
          onChange={(record: RemoteHermes) => onChange({ remote: record })}
          onChecked={props.onRecheck}
          onRemoved={props.onRemoved}
        />
      )}
      <div className={s.buttonRow}>
        {report?.state === 'not_installed' && report.install.some((step) => step.runnable) && (
          <button type="button" className={s.primary} onClick={props.onInstall}>
            Install in a new window
          </button>
        )}
        {showSignIn && (
          <button type="button" className={ready ? s.footerSecondary : s.primary} onClick={() => props.onSignIn()}>
            {signInLabel}
          </button>
        )}
        <button type="button" className={s.footerSecondary} disabled={checking} onClick={props.onRecheck}>
          {checking ? 'Checking…' : 'Check again'}
        </button>
      </div>
      {waiting && (
        <>
          <p className={s.hint} role="status">
            Finish signing in in your browser. This updates by itself.
          </p>
          <div className={s.buttonRow}>
            <button type="button" className={s.footerSecondary} onClick={() => props.onSignIn(true)}>
              No page? Use a terminal
            </button>
          </div>
        </>
      )}
      {error !== '' && (
        <p className={s.error} role="alert">
          {error}
          {signsInInBrowser(agent) && (
            <>
              {' '}
              <button type="button" className={styles.retry} onClick={() => props.onSignIn(true)}>
                Use a terminal
              </button>
            </>
          )}
        </p>
      )}
      <p className={s.help}>{note}</p>
    </div>
  );
}

interface PickerProps {
  agent: OutsideAgent;
  config: AppConfig;
  refresh: number;
  onChange(partial: Partial<AppConfig>): void;
}

type Shown = { key: string; list?: ModelList; error?: string };

/** The model choice of a ready agent, from the models the agent offers. */
function AgentModelPicker({ agent, config, refresh, onChange }: PickerProps) {
  const key = agentCheckKey(agent, config);
  const [retry, setRetry] = useState(0);
  const [shown, setShown] = useState<Shown>(() => ({ key, list: modelListCache.get(key) }));
  const latest = useRef(config);
  latest.current = config;

  useEffect(() => {
    const cached = modelListCache.get(key);
    if (cached) {
      setShown({ key, list: cached });
      return;
    }
    setShown({ key });
    let live = true;
    invoke<unknown>('agent_models', { agent, config: latest.current }).then(
      (answer) => {
        const list = readModelList(answer);
        modelListCache.set(key, list);
        if (live) setShown({ key, list });
      },
      (failure) => {
        if (live) setShown({ key, error: errorText(failure) });
      },
    );
    return () => {
      live = false;
    };
  }, [agent, key, refresh, retry]);

  const saved = config.agent_models[agent] ?? '';
  const id = `model-${agent}`;
  const savedField = saved !== '' && (
    <div className={s.field}>
      <label className={s.label} htmlFor={id}>
        Model
      </label>
      <select id={id} className={s.listbox} disabled value={saved}>
        <option value={saved}>{saved}</option>
      </select>
    </div>
  );
  if (shown.error !== undefined) {
    return (
      <>
        {savedField}
        <p className={s.error} role="alert">
          {shown.error}{' '}
          <button type="button" className={styles.retry} onClick={() => setRetry((count) => count + 1)}>
            Try again
          </button>
        </p>
      </>
    );
  }
  const list = shown.list;
  if (!list) {
    return (
      <>
        {savedField}
        <p className={s.hint} role="status">
          Reading its models…
        </p>
      </>
    );
  }
  if (list.options.length === 0) {
    return <p className={s.hint}>{displayName(agent)} offers no choice of model here, so it uses its own.</p>;
  }
  const gone = saved !== '' && !list.options.some((option) => option.id === saved);
  return (
    <div className={s.field}>
      <label className={s.label} htmlFor={id}>
        Model
      </label>
      <select
        id={id}
        className={s.listbox}
        value={saved !== '' ? saved : list.current}
        onChange={(event) => onChange({ agent_models: { ...config.agent_models, [agent]: event.target.value } })}
      >
        {gone && <option value={saved}>{saved} (no longer offered)</option>}
        {list.options.map((option) => (
          <option key={option.id} value={option.id}>
            {option.name}
          </option>
        ))}
      </select>
      {gone && (
        <p className={s.error} role="alert">
          Pick another model, then save.
        </p>
      )}
    </div>
  );
}
