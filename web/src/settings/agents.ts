// The assistant choice of the settings window: the agents on offer with their
// texts, the readiness reports and model lists the core answers for them, the
// keys that tie a result to the settings it was made for, and the page-wide
// caches of both. Pure rules, no view.
import type { AppConfig, RemoteHermes } from './config';

export type AgentId = 'builtin' | 'claude' | 'codex' | 'antigravity' | 'hermes';
export type OutsideAgent = Exclude<AgentId, 'builtin'>;

export const CHOICES: readonly { id: AgentId; name: string }[] = [
  { id: 'builtin', name: 'Tarvik' },
  { id: 'claude', name: 'Claude Code' },
  { id: 'codex', name: 'Codex' },
  { id: 'antigravity', name: 'Antigravity' },
  { id: 'hermes', name: 'Hermes' },
];

export const OUTSIDE_AGENTS: readonly OutsideAgent[] = ['claude', 'codex', 'antigravity', 'hermes'];

export function isOutsideAgent(id: string): id is OutsideAgent {
  return (OUTSIDE_AGENTS as readonly string[]).includes(id);
}

export function displayName(id: string): string {
  return CHOICES.find((choice) => choice.id === id)?.name ?? id;
}

/** Claude Code and Codex sign in through the browser; the others in a terminal. */
export function signsInInBrowser(id: string): boolean {
  return id === 'claude' || id === 'codex';
}

export const SIGN_IN_LABELS: Readonly<Record<OutsideAgent, string>> = {
  claude: 'Sign in with Claude',
  codex: 'Sign in with ChatGPT',
  antigravity: 'Sign in with Google',
  hermes: 'Set up Hermes',
};

export const NOTES: Readonly<Record<OutsideAgent, string>> = {
  claude:
    'Sign-in happens in your browser, through Claude Code. Tarvik never sees your password, and usage counts against your own plan.',
  codex: 'Sign-in happens inside Codex, in your browser. Tarvik never sees your password.',
  antigravity: 'Sign-in happens inside Antigravity. Tarvik never sees your password.',
  hermes: 'Hermes uses whichever AI provider you set up inside it.',
};

export type ReadinessState = 'not_installed' | 'needs_setup' | 'ready' | 'problem';

export interface InstallStep {
  command: string;
  runnable: boolean;
}

export interface Report {
  state: ReadinessState;
  detail: string;
  install: InstallStep[];
}

const STATES: readonly ReadinessState[] = ['not_installed', 'needs_setup', 'ready', 'problem'];

/** The label of a state in the choice list; Hermes is "set up", not "signed in". */
export function stateLabel(state: ReadinessState, agent: string): string {
  switch (state) {
    case 'not_installed':
      return 'Not installed';
    case 'needs_setup':
      return agent === 'hermes' ? 'Needs setup' : 'Needs sign-in';
    case 'ready':
      return 'Ready';
    default:
      return 'Problem';
  }
}

/** A failure of the check itself: shown like any report whose state is "problem". */
export function problemReport(detail: string): Report {
  return { state: 'problem', detail, install: [] };
}

/** The core's answer as a report; an answer of another shape is a problem. */
export function readReport(answer: unknown): Report {
  const record = (typeof answer === 'object' && answer !== null ? answer : {}) as Record<string, unknown>;
  const state = STATES.find((s) => s === record.state);
  if (!state || typeof record.detail !== 'string') return problemReport('Tarvik could not read the check of this agent.');
  const install = Array.isArray(record.install)
    ? record.install
        .filter((step): step is Record<string, unknown> => typeof step === 'object' && step !== null)
        .filter((step) => typeof step.command === 'string')
        .map((step) => ({ command: step.command as string, runnable: step.runnable === true }))
    : [];
  return { state, detail: record.detail, install };
}

export interface ModelOption {
  id: string;
  name: string;
}

export interface ModelList {
  current: string;
  options: ModelOption[];
}

export function readModelList(answer: unknown): ModelList {
  const record = (typeof answer === 'object' && answer !== null ? answer : {}) as Record<string, unknown>;
  const options = Array.isArray(record.options)
    ? record.options
        .filter((o): o is Record<string, unknown> => typeof o === 'object' && o !== null && typeof o.id === 'string')
        .map((o) => ({ id: o.id as string, name: typeof o.name === 'string' && o.name !== '' ? o.name : (o.id as string) }))
    : [];
  return { current: typeof record.current === 'string' ? record.current : '', options };
}

type KeySettings = Pick<AppConfig, 'agent_folder' | 'hermes_remote' | 'remote'>;

/** The remote record as one text, its keys in a fixed order. */
function remoteText(remote: RemoteHermes): string {
  const { host, port, user, key_path, command, folder } = remote;
  return JSON.stringify({ host, port, user, key_path, command, folder });
}

/** Which settings a check or model list of `agent` was made for. */
export function agentCheckKey(agent: string, config: KeySettings): string {
  if (agent === 'hermes' && config.hermes_remote) return `hermes ${remoteText(config.remote)}`;
  return `${agent} ${config.agent_folder}`;
}

/** Where the report of `agent` is kept: local and remote Hermes apart. */
export function agentSlot(agent: string, config: Pick<AppConfig, 'hermes_remote'>): string {
  return agent === 'hermes' && config.hermes_remote ? 'hermes server' : agent;
}

/** How long a report is shown without asking the core again. */
export const READINESS_FRESH_MS = 300_000;

export interface CachedReport {
  key: string;
  report: Report;
  /** When the answer arrived, in ms since the epoch. */
  at: number;
}

/** Page-wide: outlives the section, for as long as the page. Slot → report. */
export const readinessCache = new Map<string, CachedReport>();

/** Page-wide: check key → model list; only lists that arrived are kept. */
export const modelListCache = new Map<string, ModelList>();

/**
 * Page-wide: the number of the newest check per slot. Only the newest check
 * of a slot may land, also across the section being shown again.
 */
export const checkNumbers = new Map<string, number>();

export const DEFAULT_REMOTE: Readonly<RemoteHermes> = Object.freeze({
  host: '',
  port: 22,
  user: '',
  key_path: '',
  command: 'hermes',
  folder: '',
});

/** The address a saved server record reads as in the form. */
export function addressOf(server: RemoteHermes): string {
  if (server.user && server.host) return `${server.user}@${server.host}`;
  return server.host;
}

/** Where the key guidance puts the new key pair. */
export const GUIDE_KEY_PATH = '~/.ssh/tarvik_hermes';

/** The command that makes the key pair for the server. */
export const KEYGEN_COMMAND = `ssh-keygen -t ed25519 -f ${GUIDE_KEY_PATH}`;

/** The command that puts the public key on the found server. */
export function keyCopyCommand(remote: Pick<RemoteHermes, 'host' | 'port' | 'user'>): string {
  const port = remote.port !== 22 ? `-p ${remote.port} ` : '';
  return `ssh-copy-id -i ${GUIDE_KEY_PATH}.pub ${port}${remote.user || 'user'}@${remote.host}`;
}

/** The command that shows, on the server itself, the fingerprint to compare. */
export const SERVER_FINGERPRINT_COMMAND = 'ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub';
