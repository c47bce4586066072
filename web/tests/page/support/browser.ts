// Headless Chromium (Debian's) for the page tests, with helpers that open the
// page as a given window: the fake shell bridge is put into the page before
// its script runs, and console errors and policy violations are collected.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { chromium, type Browser, type Page } from 'playwright-core';

export async function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    timeout: 20000,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      // A fake microphone that needs no permission prompt, for voice input.
      '--use-fake-ui-for-media-stream',
      '--use-fake-device-for-media-stream',
    ],
  });
}

const fakeShellSource = readFileSync(resolve(import.meta.dirname, '../../support/fake-shell.js'), 'utf8').replace(
  /^export function installFakeShell/m,
  'function installFakeShell',
);

export interface ShellOptions {
  label?: string;
  answers?: Record<string, { value?: unknown; error?: string }>;
  /** Commands whose replies wait until the test delivers them. */
  hold?: string[];
}

export interface OpenedPage {
  page: Page;
  /** Console errors and uncaught exceptions, in order. */
  errors: string[];
  /** The content security policy violations that the page has reported so far. */
  violations(): Promise<string[]>;
}

/**
 * Opens the page as the window that `shell` describes; with no `shell` the
 * page runs without the shell's hooks.
 */
export async function openPage(
  browser: Browser,
  origin: string,
  shell?: ShellOptions,
  options: { clock?: boolean; hidden?: boolean } = {},
): Promise<OpenedPage> {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  const errors: string[] = [];
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  page.on('pageerror', (error) => errors.push(error.message));
  await page.addInitScript(() => {
    const seen: string[] = [];
    (window as unknown as { __violations: string[] }).__violations = seen;
    document.addEventListener('securitypolicyviolation', (event) =>
      seen.push(`${event.violatedDirective} ${event.blockedURI}`),
    );
  });
  // A window that is not shown yet, as the overlay is when the program starts.
  if (options.hidden)
    await page.addInitScript(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
    });
  if (shell) await page.addInitScript(`${fakeShellSource}\ninstallFakeShell(window, ${JSON.stringify(shell)});`);
  // The page's timers and animation frames then move only when the test says.
  if (options.clock) await page.clock.install();
  await page.goto(`${origin}/index.html`, { waitUntil: 'load' });
  const violations = () => page.evaluate(() => (window as unknown as { __violations: string[] }).__violations);
  return { page, errors, violations };
}

/** The messages that the page posted to the fake shell, parsed. */
export async function postedMessages(page: Page): Promise<{ id: number; cmd: string; args: unknown }[]> {
  return page.evaluate(() =>
    (window as unknown as { __fakeShell: { messages(): { id: number; cmd: string; args: unknown }[] } }).__fakeShell.messages(),
  );
}
