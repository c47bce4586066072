// The overlay page in headless Chromium against the fake shell: helpers to
// send the core's events, read back every command the page sent, and read
// what the view shows.
import type { Browser, Page } from 'playwright-core';
import { openPage, postedMessages, type ShellOptions } from './browser';

export const SETTINGS = {
  agent: 'builtin',
  default_model: 'llama3.2',
  quick_actions_enabled: true,
  clean_responses: false,
};

export const CONTEXT = {
  content_type: 'text',
  selected_text: 'Meet at 5 on Friday',
  screenshot_b64: 'SHOT',
  window_title: 'Inbox — Mail',
  app_context: { app_name: 'Mail', browser_url: null, file_path: null },
  entity: null,
  quick_actions: [{ label: 'Summarise', prompt: 'Summarise this' }],
  has_image: true,
};

export interface OverlayOptions {
  settings?: Record<string, unknown>;
  answers?: ShellOptions['answers'];
  hold?: string[];
  /** Fake the page's clock (timers and animation frames) from the start. */
  clock?: boolean;
  /** Load the page in a window that is not shown yet. */
  hidden?: boolean;
}

/** The listeners an overlay page makes: ten for the store, four for the view, two for focus. */
const LISTENERS = 16;

export interface Snapshot {
  status: string | null;
  mode: string | null;
  bubbles: string[];
  replies: string[];
  live: string | null;
  /** The failure shown under the replies, as text, or null. */
  error: string | null;
  tool: string | null;
  toolTrailing: string | null;
  actions: boolean;
}

export class OverlayPage {
  constructor(
    readonly page: Page,
    readonly errors: string[],
  ) {}

  emit(event: string, payload: unknown = null, to?: string) {
    return this.page.evaluate(
      ([event, payload, to]) =>
        (window as unknown as { __fakeShell: { emit(...a: unknown[]): void } }).__fakeShell.emit(event, payload, to ?? undefined),
      [event, payload, to ?? null] as const,
    );
  }

  /** Every command the page sent, in order, optionally only those named `cmd`. */
  async commands(cmd?: string): Promise<{ cmd: string; args: Record<string, unknown> }[]> {
    const all = (await postedMessages(this.page)) as { cmd: string; args: Record<string, unknown> }[];
    return all.filter((m) => !m.cmd.startsWith('plugin:event|') && (cmd === undefined || m.cmd === cmd));
  }

  async argsOf(cmd: string): Promise<Record<string, unknown>[]> {
    return (await this.commands(cmd)).map((m) => m.args);
  }

  /** Delivers the held replies of `cmd`. */
  release(cmd: string) {
    return this.page.evaluate((cmd) => {
      const shell = (window as unknown as { __fakeShell: { held: { id: number }[]; posted: string[]; deliver(m: unknown): void } }).__fakeShell;
      const ids = new Set(shell.posted.map((t) => JSON.parse(t)).filter((m) => m.cmd === cmd).map((m) => m.id));
      for (const reply of shell.held.filter((r) => ids.has(r.id))) shell.deliver(reply);
      shell.held = shell.held.filter((r) => !ids.has(r.id));
    }, cmd);
  }

  snapshot(): Promise<Snapshot> {
    return this.page.evaluate(() => {
      const card = document.querySelector('[data-status]');
      const all = (selector: string) => [...document.querySelectorAll<HTMLElement>(selector)];
      const live = document.querySelector<HTMLElement>('[class*="_liveReply_"] [class*="_markdown_"]');
      const tool = document.querySelector<HTMLElement>('[class*="_toolName_"]');
      const trailing = document.querySelector<HTMLElement>('[class*="_toolDuration_"]');
      return {
        status: card?.getAttribute('data-status') ?? null,
        mode: card?.getAttribute('data-mode') ?? null,
        bubbles: all('[class*="_userBubble_"]').map((e) => e.innerText),
        replies: all('[class*="_assistantTurn_"]:not([class*="_liveReply_"]) [class*="_markdown_"]').map((e) => e.innerText),
        live: live ? live.innerText : null,
        error: document.querySelector<HTMLElement>('[data-turn-error]')?.innerText ?? null,
        tool: tool ? tool.innerText : null,
        toolTrailing: trailing ? trailing.innerText : null,
        actions: document.querySelector('[class*="_responseActions_"]') !== null,
      };
    });
  }

  /** The heights the page asked for, in order. */
  async heights(): Promise<number[]> {
    return (await this.argsOf('resize_overlay')).map((a) => a.height as number);
  }

  /**
   * Hides or shows the window as the web view reports it: the document's
   * visibility changes and "visibilitychange" fires, `events` times (a
   * showing and a hiding close together reach the page as two events that
   * both read the later state).
   */
  setShown(shown: boolean, events = 1) {
    return this.page.evaluate(([shown, events]) => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (shown ? 'visible' : 'hidden') });
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => !shown });
      for (let i = 0; i < events; i++) document.dispatchEvent(new Event('visibilitychange'));
    }, [shown, events] as const);
  }

  /** The name of the focused element (its accessible label), or its tag. */
  focused(): Promise<string | null> {
    return this.page.evaluate(() => {
      const active = document.activeElement;
      if (!active || active === document.body) return null;
      return active.getAttribute('aria-label') ?? active.textContent?.trim() ?? active.tagName;
    });
  }

  async type(text: string) {
    await this.page.getByRole('textbox', { name: 'Message' }).fill(text);
  }

  async ask(text: string) {
    await this.type(text);
    await this.page.getByRole('textbox', { name: 'Message' }).press('Enter');
  }

  async close() {
    await this.page.context().close();
  }
}

/** Opens the overlay page and waits until its subscriptions and settings are in place. */
export async function openOverlay(browser: Browser, origin: string, options: OverlayOptions = {}): Promise<OverlayPage> {
  const answers = {
    get_config: { value: { ...SETTINGS, ...options.settings } },
    list_models: { value: ['llama3.2'] },
    resize_overlay: { value: null },
    hide_overlay: { value: null },
    stream_query: { value: null },
    external_query: { value: null },
    control_start: { value: null },
    control_stop: { value: null },
    cancel_agent: { value: null },
    agent_query: { value: null },
    approve_tool_call: { value: null },
    reject_tool_call: { value: null },
    insert_text: { value: null },
    report_reply: { value: null },
    get_history: { value: [] },
    delete_session: { value: null },
    clear_history: { value: null },
    mac_permissions: { value: { accessibility: true, screen_recording: true } },
    context_screenshot: { value: null },
    ...options.answers,
  };
  const { page, errors } = await openPage(browser, origin, { label: 'overlay', answers, hold: options.hold }, {
    clock: options.clock,
    hidden: options.hidden,
  });
  const overlay = new OverlayPage(page, errors);
  const ready = async () => {
    const [listeners, asked] = await page.evaluate(() => {
      const shell = (window as unknown as { __fakeShell: { listeners: unknown[]; posted: string[] } }).__fakeShell;
      return [shell.listeners.length, shell.posted.some((t) => t.includes('"list_models"'))] as const;
    });
    return listeners >= LISTENERS && asked;
  };
  for (let i = 0; i < 200 && !(await ready()); i++) {
    if (options.clock) await page.clock.runFor(20);
    else await page.waitForTimeout(20);
  }
  if (!(await ready())) throw new Error('the overlay did not set up its subscriptions');
  // The message field takes the focus shortly after the first showing; a test
  // that moves the focus itself starts after that, as a user's first key would.
  const fieldFocused = () =>
    page.evaluate(() => document.activeElement?.getAttribute('aria-label') === 'Message');
  for (let i = 0; i < 50 && !(await fieldFocused()); i++) {
    if (options.clock) await page.clock.runFor(20);
    else await page.waitForTimeout(20);
  }
  return overlay;
}
