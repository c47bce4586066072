// Hermes on the user's own server: find it by address or SSH name, confirm
// its host key the first time, test the connection (which signs in with a
// key, finds Hermes and makes the working folder), or forget it. Every record
// goes to the working copy through onChange; nothing is saved here.
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { errorText, invoke } from '../bridge';
import { addressOf, GUIDE_KEY_PATH, KEYGEN_COMMAND, keyCopyCommand, SERVER_FINGERPRINT_COMMAND } from './agents';
import { CommandBox } from './CommandBox';
import type { RemoteHermes } from './config';
import s from './settings.module.css';
import styles from './AgentSettings.module.css';

export interface RemoteHermesFormProps {
  server: RemoteHermes;
  onChange(record: RemoteHermes): void;
  onChecked(): void;
  onRemoved(): void;
}

interface FoundServer {
  remote: RemoteHermes;
  /** `changed`: the user confirmed other keys for this server than it offers now. */
  identity: { trusted: boolean; fingerprints: string[]; changed: boolean };
}

interface Discovery {
  state: 'ready' | 'no_key' | 'no_hermes';
  remote: RemoteHermes;
}

type Busy = 'find' | 'trust' | 'remove' | null;

/** An example target from the range kept for documentation. */
const EXAMPLE_TARGET = 'ubuntu@203.0.113.10';

const UNREADABLE = 'Tarvik could not read the answer about the server.';

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null;
}

function readRemote(value: unknown): RemoteHermes | null {
  if (!isRecord(value)) return null;
  const { host, port, user, key_path, command, folder } = value;
  const texts = [host, user, key_path, command, folder];
  if (texts.some((t) => typeof t !== 'string') || typeof port !== 'number') return null;
  return { host, port, user, key_path, command, folder } as RemoteHermes;
}

function readFound(answer: unknown): FoundServer {
  const remote = isRecord(answer) ? readRemote(answer.remote) : null;
  const identity = isRecord(answer) && isRecord(answer.identity) ? answer.identity : null;
  if (!remote || !identity || !Array.isArray(identity.fingerprints)) throw UNREADABLE;
  return {
    remote,
    identity: {
      trusted: identity.trusted === true,
      fingerprints: identity.fingerprints.filter((line): line is string => typeof line === 'string'),
      changed: identity.changed === true,
    },
  };
}

function readDiscovery(answer: unknown): Discovery {
  const remote = isRecord(answer) ? readRemote(answer.remote) : null;
  const state = isRecord(answer) ? answer.state : undefined;
  if (!remote || (state !== 'ready' && state !== 'no_key' && state !== 'no_hermes')) throw UNREADABLE;
  return { state, remote };
}

const ADVANCED: readonly { label: string; key: 'user' | 'key_path' | 'command'; placeholder: string }[] = [
  { label: 'User name (found for you when empty)', key: 'user', placeholder: 'ubuntu' },
  {
    label: 'Key file (leave empty to use your SSH config or an SSH agent such as 1Password)',
    key: 'key_path',
    placeholder: GUIDE_KEY_PATH,
  },
  { label: 'Hermes command on the server (found for you)', key: 'command', placeholder: 'hermes' },
];

export function RemoteHermesForm({ server, onChange, onChecked, onRemoved }: RemoteHermesFormProps) {
  const [address, setAddress] = useState(() => addressOf(server));
  const [found, setFound] = useState<FoundServer | null>(null);
  const [discovery, setDiscovery] = useState<Discovery | null>(null);
  const [busy, setBusy] = useState<Busy>(null);
  const [error, setError] = useState('');
  // Refuses a second action before the first one's render has disabled the buttons.
  const running = useRef(false);
  const form = useRef<HTMLDivElement>(null);
  // A failure is said below the buttons, often below the visible part of the
  // window: bring it into view when it appears.
  useEffect(() => {
    if (error === '' && discovery?.state !== 'no_hermes') return;
    const alert = form.current?.querySelector<HTMLElement>('[role="alert"]');
    const still = window.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;
    alert?.scrollIntoView?.({ block: 'nearest', behavior: still ? 'auto' : 'smooth' });
  }, [error, discovery]);

  const act = (action: Exclude<Busy, null>, work: () => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    setBusy(action);
    setError('');
    work()
      .catch((failure) => setError(errorText(failure)))
      .finally(() => {
        running.current = false;
        setBusy(null);
      });
  };

  const test = async (remote: RemoteHermes) => {
    const result = readDiscovery(await invoke<unknown>('hermes_connect', { remote }));
    setDiscovery(result);
    if (result.state === 'ready') {
      onChange(result.remote);
      setTimeout(onChecked, 0);
    }
  };

  const connect = () => {
    if (address.trim() === '') return;
    act('find', async () => {
      setDiscovery(null);
      setFound(null);
      const answer = readFound(await invoke<unknown>('hermes_find', { address, current: server }));
      setFound(answer);
      onChange({ ...answer.remote, folder: '' });
      if (answer.identity.trusted) await test(answer.remote);
    });
  };

  const trust = () => {
    const confirming = found;
    if (!confirming) return;
    act('trust', async () => {
      await invoke('hermes_trust', {
        remote: confirming.remote,
        fingerprints: confirming.identity.fingerprints,
      });
      setFound((current) => current && { ...current, identity: { ...current.identity, trusted: true } });
      await test(confirming.remote);
    });
  };

  const remove = () => {
    act('remove', async () => {
      await invoke('hermes_forget', { remote: server });
      setAddress('');
      setFound(null);
      setDiscovery(null);
      onRemoved();
    });
  };

  const onAddressKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      if (busy === null) connect();
    }
  };

  const connected = server.folder !== '';
  const confirming = found !== null && !found.identity.trusted;
  return (
    <div className={styles.connect} ref={form}>
      <div className={s.field}>
        <label className={s.label} htmlFor="hermes-address">
          Server address
        </label>
        <input
          id="hermes-address"
          className={s.textbox}
          type="text"
          spellCheck={false}
          autoComplete="off"
          autoCapitalize="off"
          autoCorrect="off"
          placeholder={EXAMPLE_TARGET}
          value={address}
          onChange={(event) => {
            setAddress(event.target.value);
            setFound(null);
            setDiscovery(null);
          }}
          onKeyDown={onAddressKey}
        />
        <span className={s.hint}>
          Type user@address, such as {EXAMPLE_TARGET}, or a name from your SSH config, such as myserver. Without a
          user name, common ones are tried. A Tailscale address (100.x.x.x) works too.
        </span>
      </div>
      <div className={s.buttonRow}>
        <button type="button" className={s.primary} disabled={address.trim() === '' || busy !== null} onClick={connect}>
          {busy === 'find' ? 'Connecting…' : connected ? 'Connect again' : 'Connect'}
        </button>
        {connected && error === '' && !confirming && (
          <span className={styles.ok}>Connected to the server. Press Save to keep it.</span>
        )}
        {server.host !== '' && (
          <button type="button" className={s.footerSecondary} disabled={busy !== null} onClick={remove}>
            {busy === 'remove' ? 'Removing…' : 'Remove this server'}
          </button>
        )}
      </div>
      {confirming && (
        <div className={styles.guide}>
          {found.identity.changed ? (
            <p className={s.error} role="alert">
              This server's identity has changed since you confirmed it. That happens when the server was reinstalled
              or its keys were replaced; if you know of no such change, do not go on. Check that its new identity
              matches, then confirm:
            </p>
          ) : (
            <p className={s.hint}>
              This is the first time Tarvik has seen this server. Check that its identity matches, then confirm:
            </p>
          )}
          {found.identity.fingerprints.map((line, index) => (
            <div key={index} className={styles.print}>
              {line}
            </div>
          ))}
          <CommandBox command={SERVER_FINGERPRINT_COMMAND} />
          <div className={s.buttonRow}>
            <button type="button" className={s.primary} disabled={busy !== null} onClick={trust}>
              {busy === 'trust' ? 'Connecting…' : 'This is my server'}
            </button>
          </div>
        </div>
      )}
      {discovery?.state === 'no_key' && found && (
        <div className={styles.guide}>
          <p className={s.hint} role="status">
            The server is there, but it did not accept a key from this computer. Tarvik signs in to servers with a key,
            never a password, so it has nothing sensitive to store. If the server is on Tailscale, running{' '}
            <code className={styles.code}>sudo tailscale set --ssh</code> on it lets you skip keys entirely. Otherwise
            run these once in a terminal (the server password is typed only into that window), then connect again.
          </p>
          <CommandBox command={KEYGEN_COMMAND} />
          <CommandBox command={keyCopyCommand(found.remote)} />
          <p className={s.hint}>
            Then open Advanced below, enter the user name and the key file{' '}
            <code className={styles.code}>{GUIDE_KEY_PATH}</code>, and press Connect.
          </p>
        </div>
      )}
      {discovery?.state === 'no_hermes' && (
        <p className={s.error} role="alert">
          Signed in to the server as {discovery.remote.user}, but Hermes is not installed there. Install it on the
          server, then connect again.
        </p>
      )}
      {error !== '' && (
        <p className={s.error} role="alert">
          {error}
        </p>
      )}
      <details className={s.collapsible}>
        <summary>Advanced</summary>
        {ADVANCED.map(({ label, key, placeholder }) => (
          <div key={key} className={s.field}>
            <label className={s.label} htmlFor={`hermes-${key}`}>
              {label}
            </label>
            <input
              id={`hermes-${key}`}
              className={s.textbox}
              type="text"
              spellCheck={false}
              autoComplete="off"
              autoCapitalize="off"
              autoCorrect="off"
              placeholder={placeholder}
              value={server[key]}
              onChange={(event) => {
                setDiscovery(null);
                setError('');
                onChange({ ...server, [key]: event.target.value, folder: '' });
              }}
            />
          </div>
        ))}
      </details>
    </div>
  );
}
