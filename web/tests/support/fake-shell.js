// A stand-in for the shell's side of the page bridge, for tests where no
// WebKitGTK shell runs: it puts `__TARVIK__` into a window, keeps the page's
// subscriptions with their scopes, answers commands and delivers events
// through `__TARVIK_RECEIVE__`, each in a task of its own as the real shell
// does. The unit tests import it; the page tests inject its source into the
// browser before the page's script runs, so the function must not use
// anything from outside its own body.

/**
 * @typedef {{ value?: unknown, error?: string }} Answer
 * @typedef {{ kind: 'reply', id: number, ok: boolean, value?: unknown, error?: unknown }} Reply
 * @typedef {{ eventId: number, event: string, target: { kind: string, label?: string }, handler: number }} Listener
 * @typedef {{
 *   posted: string[],
 *   listeners: Listener[],
 *   held: Reply[],
 *   answers: Record<string, Answer>,
 *   messages(): { id: number, cmd: string, args: Record<string, any> }[],
 *   deliver(message: unknown): void,
 *   emit(event: string, payload: unknown, to?: string): void,
 * }} FakeShell
 */

/**
 * @param {any} win the page's window
 * @param {{ label?: string, answers?: Record<string, Answer>, hold?: string[] }} options
 *   label: the window label put into the page; answers: the reply to each
 *   command by name (an unknown command fails); hold: commands whose replies
 *   are kept in `held` until the test delivers them.
 * @returns {FakeShell}
 */
export function installFakeShell(win, options) {
  const answers = options.answers || {};
  const hold = options.hold || [];
  let lastEventId = 0;
  // Taken now, so a test that fakes the page's clock still gets its replies.
  const later = win.setTimeout.bind(win);

  /** @type {FakeShell} */
  const shell = {
    posted: [],
    listeners: [],
    held: [],
    // The answers by command; a test may change them while the page runs.
    answers,
    messages: () => shell.posted.map((text) => JSON.parse(text)),
    deliver(message) {
      later(() => win.__TARVIK_RECEIVE__(message), 0);
    },
    // Sends to every window when `to` is undefined, else to the window `to`.
    emit(event, payload, to) {
      for (const listener of shell.listeners) {
        if (listener.event !== event) continue;
        const scope = listener.target || { kind: 'Any' };
        if (scope.kind === 'Any' || to === undefined || scope.label === to) {
          shell.deliver({
            kind: 'event',
            handler: listener.handler,
            event: { event, id: listener.eventId, payload },
          });
        }
      }
    },
  };

  /** @returns {Omit<Reply, 'kind' | 'id'>} */
  function run(/** @type {string} */ cmd, /** @type {any} */ args) {
    if (cmd === 'plugin:event|listen' && !answers[cmd]) {
      const eventId = ++lastEventId;
      shell.listeners.push({ eventId, event: args.event, target: args.target, handler: args.handler });
      return { ok: true, value: eventId };
    }
    if (cmd === 'plugin:event|unlisten' && !answers[cmd]) {
      shell.listeners = shell.listeners.filter((l) => l.eventId !== args.eventId);
      return { ok: true, value: null };
    }
    const answer = answers[cmd];
    if (!answer) return { ok: false, error: `Command ${cmd} not found` };
    if (answer.error !== undefined) return { ok: false, error: answer.error };
    return { ok: true, value: answer.value === undefined ? null : answer.value };
  }

  win.__TARVIK__ = {
    label: options.label,
    post(/** @type {string} */ text) {
      shell.posted.push(text);
      const message = JSON.parse(text);
      /** @type {Reply} */
      const reply = { kind: 'reply', id: message.id, ...run(message.cmd, message.args) };
      if (hold.includes(message.cmd)) shell.held.push(reply);
      else shell.deliver(reply);
    },
  };
  win.__fakeShell = shell;
  return shell;
}
