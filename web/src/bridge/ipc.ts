// The page's client of the shell's IPC hooks: commands to the core and event
// subscriptions.
//
// Before any page script runs the shell puts `window.__TARVIK__` into the page
// ({ label, post }). Calls go out through `post` as one JSON text
// { id, cmd, args }; the shell answers, and delivers events, by calling
// `window.__TARVIK_RECEIVE__` with a reply ({ kind: "reply", id, ok, value |
// error }) or an event for one page-side handler ({ kind: "event", handler,
// event }). This module owns the pending calls and the handler registry, and
// defines `__TARVIK_RECEIVE__` when it is loaded.

/** The hooks that the shell injects into every page. */
export interface ShellHooks {
  /** The label of the window that shows this page. */
  label?: unknown;
  /** Hands one message text to the shell. */
  post(text: string): void;
}

declare global {
  interface Window {
    __TARVIK__?: ShellHooks;
    __TARVIK_RECEIVE__?: (message: unknown) => void;
  }
}

/** Command arguments: camelCase keys; members that are undefined are left out. */
export type InvokeArgs = Record<string, unknown>;

/** One event as a handler receives it. */
export interface EventRecord<T = unknown> {
  /** The event's name. */
  event: string;
  /** The number of the subscription that received it. */
  id: number;
  /** The JSON value that the core sent. */
  payload: T;
}

export type EventHandler<T = unknown> = (event: EventRecord<T>) => void;

/** Which sendings a subscription receives. */
export type ListenTarget = { kind: 'Any' } | { kind: 'Window'; label: string };

/** Removes a subscription; calling it again does nothing. */
export type UnlistenFn = () => void;

interface Pending {
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

const pendingCalls = new Map<number, Pending>();
const handlers = new Map<number, EventHandler>();
let lastCallId = 0;
let lastHandlerNumber = 0;

function shellHooks(): ShellHooks | undefined {
  const hooks = window.__TARVIK__;
  return hooks && typeof hooks.post === 'function' ? hooks : undefined;
}

/** The text of a failure value: the core's sentence as is, else the best text we have. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

/**
 * Calls a command of the core or of the shell. The promise gets the answer
 * (null for commands without a result) or fails with the error value: the
 * core's finished sentence for the application's own commands. There is no
 * time-out: a command that never answers leaves its promise pending.
 */
export function invoke<T = unknown>(cmd: string, args: InvokeArgs = {}): Promise<T> {
  const hooks = shellHooks();
  if (!hooks) return Promise.reject('This page is not connected to Tarvik.');
  const id = ++lastCallId;
  let text: string;
  try {
    // JSON.stringify leaves out members whose value is undefined.
    text = JSON.stringify({ id, cmd, args });
  } catch (error) {
    return Promise.reject(`The arguments of ${cmd} cannot be sent: ${errorText(error)}`);
  }
  return new Promise<T>((resolve, reject) => {
    pendingCalls.set(id, { resolve: resolve as (value: unknown) => void, reject });
    try {
      hooks.post(text);
    } catch (error) {
      pendingCalls.delete(id);
      reject(errorText(error));
    }
  });
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null;
}

function settleReply(message: Record<string, unknown>): void {
  const id = message.id;
  const pending = typeof id === 'number' ? pendingCalls.get(id) : undefined;
  if (!pending) {
    console.error(`[bridge] a reply came for no pending call (id ${String(id)})`);
    return;
  }
  pendingCalls.delete(id as number);
  if (message.ok === true) pending.resolve(message.value ?? null);
  else pending.reject(message.error);
}

function deliverEvent(message: Record<string, unknown>): void {
  const handler = typeof message.handler === 'number' ? handlers.get(message.handler) : undefined;
  // A handler that is gone was removed while the event was on its way.
  if (!handler || !isRecord(message.event)) return;
  const record = message.event as unknown as EventRecord;
  try {
    handler(record);
  } catch (error) {
    console.error(`[bridge] a handler of "${record.event}" failed: ${errorText(error)}`);
  }
}

/** Takes one message from the shell: a reply to a call, or an event for a handler. */
function receive(message: unknown): void {
  if (!isRecord(message)) {
    console.error('[bridge] the shell sent a message that is not an object');
    return;
  }
  if (message.kind === 'reply') settleReply(message);
  else if (message.kind === 'event') deliverEvent(message);
  else console.error(`[bridge] the shell sent a message of unknown kind ${String(message.kind)}`);
}

window.__TARVIK_RECEIVE__ = receive;

/**
 * Subscribes `handler` to the event `event` with the given scope (every
 * window by default). The promise gets the removal function once the shell
 * has confirmed the subscription, and fails when it cannot be made.
 */
export async function listen<T = unknown>(
  event: string,
  handler: EventHandler<T>,
  target: ListenTarget = { kind: 'Any' },
): Promise<UnlistenFn> {
  const number = ++lastHandlerNumber;
  handlers.set(number, handler as EventHandler);
  let eventId: number;
  try {
    eventId = await invoke<number>('plugin:event|listen', { event, target, handler: number });
  } catch (error) {
    handlers.delete(number);
    throw error;
  }
  let removed = false;
  return () => {
    if (removed) return;
    removed = true;
    // The handler goes at once, so nothing reaches it while the shell is
    // still dropping the subscription; a failed removal changes nothing here.
    handlers.delete(number);
    invoke('plugin:event|unlisten', { event, eventId }).catch(() => {});
  };
}

/**
 * Takes charge of a subscription that may not be confirmed yet. The returned
 * function removes it at once when it is confirmed, or else as soon as the
 * confirmation arrives, so a view that goes away early leaves nothing behind.
 * A subscription that cannot be made is written to the console as
 * `failureLine` followed by the error.
 */
export function ownSubscription(pending: Promise<UnlistenFn>, failureLine: string): UnlistenFn {
  let released = false;
  let unlisten: UnlistenFn | undefined;
  pending.then(
    (remove) => {
      if (released) remove();
      else unlisten = remove;
    },
    (error) => console.error(`${failureLine}: ${errorText(error)}`),
  );
  return () => {
    if (released) return;
    released = true;
    unlisten?.();
  };
}

/**
 * Sends a command without waiting for its answer; a failure is only written
 * to the console, as one line that begins with `[area]`.
 */
export function send(area: string, cmd: string, args?: InvokeArgs): void {
  invoke(cmd, args).catch((error) => console.error(`[${area}] ${cmd} failed: ${errorText(error)}`));
}
