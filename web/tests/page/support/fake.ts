// Test-side handles on the fake shell inside an opened page: send an event,
// change an answer, and let held replies through (as they are, or with
// another outcome).
import type { Page } from 'playwright-core';
import { postedMessages } from './browser';

interface Reply {
  kind: 'reply';
  id: number;
  ok: boolean;
  value?: unknown;
  error?: unknown;
}

interface FakeShellHandle {
  emit(event: string, payload: unknown, to?: string): void;
  deliver(message: unknown): void;
  held: Reply[];
  answers: Record<string, { value?: unknown; error?: string }>;
}

type Scope = Window & { __fakeShell: FakeShellHandle };

/** Sends an event to every window, or to the window `to`. */
export async function emit(page: Page, event: string, payload: unknown, to?: string): Promise<void> {
  await page.evaluate(([event, payload, to]) => (window as unknown as Scope).__fakeShell.emit(event as string, payload, to as string | undefined), [
    event,
    payload,
    to,
  ] as const);
}

/** Replaces the answer of `cmd` for the calls still to come. */
export async function setAnswer(page: Page, cmd: string, answer: { value?: unknown; error?: string }): Promise<void> {
  await page.evaluate(([cmd, answer]) => {
    (window as unknown as Scope).__fakeShell.answers[cmd as string] = answer as { value?: unknown };
  }, [cmd, answer] as const);
}

/**
 * Lets the oldest held reply through; with `outcome` it answers that instead
 * of the reply's own outcome.
 */
export async function releaseHeld(page: Page, outcome?: { value?: unknown; error?: string }): Promise<void> {
  await page.evaluate((outcome) => {
    const shell = (window as unknown as Scope).__fakeShell;
    const reply = shell.held.shift();
    if (!reply) throw new Error('no reply is held');
    if (outcome === undefined) shell.deliver(reply);
    else if (outcome.error !== undefined) shell.deliver({ kind: 'reply', id: reply.id, ok: false, error: outcome.error });
    else shell.deliver({ kind: 'reply', id: reply.id, ok: true, value: outcome.value ?? null });
  }, outcome);
}

/** The names of the commands the page has called (shell plumbing left out). */
export async function calledCommands(page: Page): Promise<string[]> {
  return (await postedMessages(page)).map((m) => m.cmd).filter((cmd) => !cmd.startsWith('plugin:event|'));
}

/** The arguments of every call of `cmd`, in order. */
export async function callsOf(page: Page, cmd: string): Promise<unknown[]> {
  return (await postedMessages(page)).filter((m) => m.cmd === cmd).map((m) => m.args);
}

/**
 * Screenshots of the page in the dark and the light appearance, into the
 * folder that TARVIK_SHOTS names (none without it), for a person to look at.
 */
export async function screenshot(page: Page, name: string): Promise<void> {
  const folder = process.env.TARVIK_SHOTS;
  if (!folder) return;
  for (const colorScheme of ['dark', 'light'] as const) {
    await page.emulateMedia({ colorScheme });
    await page.screenshot({ path: `${folder}/${name}-${colorScheme}.png`, omitBackground: true });
  }
  await page.emulateMedia({ colorScheme: null });
}
