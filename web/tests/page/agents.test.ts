// The assistant section of the settings window and its remote Hermes form in
// headless Chromium against the fake shell: when readiness is checked and
// which answer lands, the page-wide caches and their five minutes, sign-in,
// install and copy, the model choice, and finding, trusting, testing and
// removing a server.
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium, openPage, postedMessages, type ShellOptions } from './support/browser';
import { callsOf, emit, screenshot } from './support/fake';
import { serveDist, type PageServer } from './support/server';

let server: PageServer;
let browser: Browser;

beforeAll(async () => {
  server = await serveDist();
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
});

const REMOTE = { host: '', port: 22, user: '', key_path: '', command: 'hermes', folder: '' };
const STORED = {
  provider: 'managed',
  agent: 'builtin',
  agent_folder: '/home/ada/work',
  hermes_remote: false,
  remote: REMOTE,
  agent_models: {} as Record<string, string>,
};

const READY = (detail: string) => ({ state: 'ready', detail, install: [] });
const NEEDS = (detail: string) => ({ state: 'needs_setup', detail, install: [] });

type Answers = NonNullable<ShellOptions['answers']>;

async function open(
  options: { stored?: Partial<typeof STORED>; answers?: Answers; hold?: string[]; clock?: boolean } = {},
): Promise<{ page: Page; errors: string[] }> {
  const answers: Answers = {
    get_config: { value: { ...STORED, ...options.stored } },
    save_config_cmd: { value: null },
    account_state: { value: { signed_in: true, email: 'ada@example.com', name: 'Ada', server: true } },
    app_info: { value: { version: '0.5.0', os: 'linux x86_64' } },
    mac_permissions: { value: { accessibility: true, screen_recording: true } },
    check_agent: { value: NEEDS('Sign in with your account.') },
    agent_models: { value: { current: '', options: [] } },
    agent_sign_in: { value: null },
    agent_install: { value: null },
    ...options.answers,
  };
  const opened = await openPage(browser, server.origin, { label: 'settings', answers, hold: options.hold }, { clock: options.clock });
  if (options.clock) await opened.page.clock.pauseAt((await opened.page.evaluate(() => Date.now())) + 1000);
  await opened.page.setViewportSize({ width: 700, height: 900 });
  await expect.poll(() => opened.page.getByText('Tarvik settings').count()).toBe(1);
  return opened;
}

const tab = (page: Page, name: string) =>
  page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name });

async function showConfig(page: Page): Promise<void> {
  await tab(page, 'Configuration').click();
  await expect.poll(() => page.getByRole('radiogroup', { name: 'Assistant' }).count()).toBe(1);
}

/** Each choice row's text: the name and its state, if any. */
function choiceRows(page: Page): Promise<string[]> {
  return page
    .getByRole('radiogroup', { name: 'Assistant' })
    .locator('label')
    .evaluateAll((rows) => rows.map((row) => (row as HTMLElement).innerText.replace(/\s+/g, ' ').trim()));
}

const choose = (page: Page, name: string) => page.getByRole('radiogroup', { name: 'Assistant' }).getByText(name, { exact: true }).click();

/** The agent of every check_agent call, in order, with the settings key it names. */
async function checks(page: Page): Promise<string[]> {
  return ((await callsOf(page, 'check_agent')) as { agent: string; config: typeof STORED }[]).map(
    ({ agent, config }) => (agent === 'hermes' && config.hermes_remote ? `hermes@${config.remote.host}` : agent),
  );
}

/** Answers the held call of `cmd` at `index` (in the order the calls were made, among those still held). */
async function answerHeld(page: Page, cmd: string, outcome: { value?: unknown; error?: string }, index = 0): Promise<void> {
  await page.evaluate(
    ([cmd, outcome, index]) => {
      type Reply = { id: number };
      const shell = (window as unknown as {
        __fakeShell: { held: Reply[]; posted: string[]; deliver(m: unknown): void };
      }).__fakeShell;
      const ids = new Set(shell.posted.map((t) => JSON.parse(t)).filter((m) => m.cmd === cmd).map((m) => m.id));
      const mine = shell.held.filter((r) => ids.has(r.id));
      const reply = mine[index as number];
      if (!reply) throw new Error(`no held reply of ${cmd} at ${index}`);
      shell.held = shell.held.filter((r) => r !== reply);
      const o = outcome as { value?: unknown; error?: string };
      shell.deliver(
        o.error !== undefined
          ? { kind: 'reply', id: reply.id, ok: false, error: o.error }
          : { kind: 'reply', id: reply.id, ok: true, value: o.value ?? null },
      );
    },
    [cmd, outcome, index] as const,
  );
}

async function heldCount(page: Page, cmd: string): Promise<number> {
  const ids = new Set((await postedMessages(page)).filter((m) => m.cmd === cmd).map((m) => m.id));
  return page.evaluate((ids) => {
    const shell = (window as unknown as { __fakeShell: { held: { id: number }[] } }).__fakeShell;
    return shell.held.filter((r) => ids.includes(r.id)).length;
  }, [...ids]);
}

const focusWindow = (page: Page) => emit(page, 'tarvik://focus', null, 'settings');

const status = (page: Page) => page.locator('[class*="_connect_"] > p[role="status"]').first().innerText();

describe('readiness', () => {
  it('checks all four once, keeps the reports for five minutes, and re-asks only stale or mismatched ones', async () => {
    const { page, errors } = await open({
      clock: true,
      stored: { agent: 'codex' },
      answers: { check_agent: { value: NEEDS('Sign in with your ChatGPT account.') } },
    });
    await showConfig(page);
    await expect.poll(() => checks(page)).toEqual(['claude', 'codex', 'antigravity', 'hermes']);
    const [first] = (await callsOf(page, 'check_agent')) as { config: typeof STORED }[];
    // The whole working copy goes with each check.
    expect(first.config).toMatchObject({ ...STORED, agent: 'codex' });
    // Codex and Hermes read the same state their own way.
    await expect
      .poll(() => choiceRows(page))
      .toEqual(['Tarvik', 'Claude Code Needs sign-in', 'Codex Needs sign-in', 'Antigravity Needs sign-in', 'Hermes Needs setup']);
    expect(await status(page)).toBe('Sign in with your ChatGPT account.');
    expect(await page.locator('[class*="_connect_"] > p').last().innerText()).toBe(
      'Sign-in happens inside Codex, in your browser. Tarvik never sees your password. Anything it asks permission for appears for you to allow or deny. Press Save once it shows Ready.',
    );

    // Another tab and back within five minutes: nothing asked, reports kept.
    await page.clock.runFor(299_000);
    await tab(page, 'Profile').click();
    await showConfig(page);
    expect(await choiceRows(page)).toContain('Codex Needs sign-in');
    expect(await checks(page)).toHaveLength(4);

    // Another agent shows its known report without a check.
    await choose(page, 'Claude Code');
    expect(await status(page)).toBe('Sign in with your ChatGPT account.');
    expect(await checks(page)).toHaveLength(4);

    // Past five minutes every report is stale and asked for again.
    await page.clock.runFor(2_000);
    await tab(page, 'Profile').click();
    await showConfig(page);
    await expect.poll(() => checks(page)).toEqual(['claude', 'codex', 'antigravity', 'hermes', 'claude', 'codex', 'antigravity', 'hermes']);
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('lands only the newest check of a slot; a failed check is a cached problem', async () => {
    const { page } = await open({ stored: { agent: 'codex' }, hold: ['check_agent'] });
    await showConfig(page);
    await expect.poll(() => heldCount(page, 'check_agent')).toBe(4);
    expect(await choiceRows(page)).toEqual(['Tarvik', 'Claude Code Checking…', 'Codex Checking…', 'Antigravity Checking…', 'Hermes Checking…']);
    expect(await status(page)).toBe('Checking…');
    for (let i = 0; i < 4; i++) await answerHeld(page, 'check_agent', { value: NEEDS('Sign in with your ChatGPT account.') });
    await expect.poll(() => status(page)).toBe('Sign in with your ChatGPT account.');

    // "Check again", then the window's focus: two checks of one slot.
    await page.getByRole('button', { name: 'Check again' }).click();
    await expect.poll(() => page.getByRole('button', { name: 'Checking…' }).isDisabled()).toBe(true);
    await focusWindow(page);
    await expect.poll(() => heldCount(page, 'check_agent')).toBe(2);
    // The newer answers first; the older one, later, is dropped.
    await answerHeld(page, 'check_agent', { error: 'The Codex program was not found. Install the connector again.' }, 1);
    await expect.poll(() => choiceRows(page)).toContain('Codex Problem');
    await answerHeld(page, 'check_agent', { value: READY('Signed in through Codex.') }, 0);
    await page.waitForTimeout(200);
    expect(await status(page)).toBe('The Codex program was not found. Install the connector again.');
    expect(await page.locator('[class*="_connect_"] > p[role="status"]').first().getAttribute('class')).toMatch(/_error_/);
    expect(await page.getByRole('button', { name: 'Sign in with ChatGPT' }).count()).toBe(1);

    // Coming back does nothing for the built-in assistant.
    await choose(page, 'Tarvik');
    await focusWindow(page);
    await page.waitForTimeout(200);
    expect(await callsOf(page, 'check_agent')).toHaveLength(6);
    await page.context().close();
  });
});

describe('sign-in and install', () => {
  it('waits for a browser sign-in, lets a terminal sign-in overtake it, and checks after a success', async () => {
    const { page, errors } = await open({ stored: { agent: 'claude' }, hold: ['agent_sign_in'] });
    await showConfig(page);
    await expect.poll(() => status(page)).toBe('Sign in with your account.');
    await page.getByRole('button', { name: 'Sign in with Claude' }).click();
    await expect.poll(() => page.getByText('Finish signing in in your browser. This updates by itself.').count()).toBe(1);
    expect(await page.getByRole('button', { name: 'Open the page again' }).count()).toBe(1);

    await page.getByRole('button', { name: 'No page? Use a terminal' }).click();
    await expect.poll(() => page.getByText('Finish signing in in your browser.', { exact: false }).count()).toBe(0);
    const calls = (await callsOf(page, 'agent_sign_in')) as { agent: string; terminal: boolean; config: typeof STORED }[];
    expect(calls.map(({ agent, terminal }) => ({ agent, terminal }))).toEqual([
      { agent: 'claude', terminal: false },
      { agent: 'claude', terminal: true },
    ]);
    expect(calls[0].config.agent).toBe('claude');
    // The overtaken browser request's success starts no check.
    await answerHeld(page, 'agent_sign_in', { value: null }, 0);
    await answerHeld(page, 'agent_sign_in', { error: 'Claude Code could not be started: no such file' }, 0);
    await expect.poll(() => page.getByRole('alert').innerText()).toBe('Claude Code could not be started: no such file Use a terminal');
    expect(await callsOf(page, 'check_agent')).toHaveLength(4);

    // A browser sign-in that succeeds checks again and ends the waiting row.
    await page.getByRole('button', { name: 'Sign in with Claude' }).click();
    await expect.poll(() => page.getByRole('alert').count()).toBe(0);
    await answerHeld(page, 'agent_sign_in', { value: null });
    await expect.poll(() => callsOf(page, 'check_agent').then((c) => c.length)).toBe(5);
    expect(await page.getByText('Finish signing in in your browser.', { exact: false }).count()).toBe(0);

    // Antigravity signs in in a terminal: no waiting row, no check after it;
    // coming back to the window checks it while it is not ready.
    await choose(page, 'Antigravity');
    await page.getByRole('button', { name: 'Sign in with Google' }).click();
    expect(await page.getByText('Finish signing in in your browser.', { exact: false }).count()).toBe(0);
    await answerHeld(page, 'agent_sign_in', { value: null });
    await page.waitForTimeout(200);
    expect(await checks(page)).toHaveLength(5);
    await focusWindow(page);
    await expect.poll(() => checks(page).then((c) => c.at(-1))).toBe('antigravity');
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('shows install commands to copy, and installs only runnable ones', async () => {
    const notInstalled = (runnable: boolean) => ({
      state: 'not_installed',
      detail: 'Claude Code is not installed on this computer.',
      install: [
        { command: 'npm install -g @anthropic-ai/claude-code', runnable },
        { command: 'npm install -g claude-agent-acp', runnable },
      ],
    });
    const { page, errors } = await open({
      clock: true,
      stored: { agent: 'claude' },
      answers: { check_agent: { value: notInstalled(true) }, agent_install: { error: 'There is nothing Tarvik can install here.' } },
    });
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
    await showConfig(page);
    const boxes = page.locator('[class*="_commandText_"]');
    await expect.poll(() => boxes.allInnerTexts()).toEqual(['npm install -g @anthropic-ai/claude-code', 'npm install -g claude-agent-acp']);
    expect(await page.getByRole('button', { name: 'Sign in with Claude' }).count()).toBe(0);
    await page.getByRole('button', { name: 'Install in a new window' }).click();
    await expect.poll(() => page.getByRole('alert').innerText()).toBe('There is nothing Tarvik can install here. Use a terminal');
    expect(await callsOf(page, 'agent_install')).toEqual([{ agent: 'claude' }]);

    const copy = page.getByRole('button', { name: 'Copy command' }).nth(1);
    const icon = () => copy.locator('svg').innerHTML();
    const copyIcon = await icon();
    await copy.click();
    await expect.poll(() => page.evaluate(() => navigator.clipboard.readText())).toBe('npm install -g claude-agent-acp');
    await expect.poll(icon).not.toBe(copyIcon);
    await page.clock.runFor(1999);
    expect(await icon()).not.toBe(copyIcon);
    await page.clock.runFor(1);
    await expect.poll(icon).toBe(copyIcon);
    await screenshot(page, 'settings-agent-install');

    // Documentation steps only: shown, but nothing to install. A new agent clears the error.
    await page.evaluate((report) => {
      (window as unknown as { __fakeShell: { answers: Record<string, unknown> } }).__fakeShell.answers.check_agent = { value: report };
    }, notInstalled(false));
    await choose(page, 'Codex');
    await expect.poll(() => page.getByRole('alert').count()).toBe(0);
    await choose(page, 'Claude Code');
    await page.getByRole('button', { name: 'Check again' }).click();
    await expect.poll(() => page.getByRole('button', { name: 'Check again' }).count()).toBe(1);
    await expect.poll(() => page.getByRole('button', { name: 'Install in a new window' }).count()).toBe(0);
    expect(await boxes.count()).toBe(2);
    expect(errors).toEqual([]);
    await page.context().close();
  });
});

describe('the model choice', () => {
  it('reads the models once per settings key, keeps a saved model that is gone, and asks again after "Check again"', async () => {
    const models = { current: 'opus', options: [{ id: 'opus', name: 'Opus' }, { id: 'sonnet', name: 'Sonnet' }] };
    const { page, errors } = await open({
      stored: { agent: 'claude', agent_models: { claude: 'haiku-old', codex: 'gpt' } },
      hold: ['agent_models'],
      answers: { check_agent: { value: READY('Signed in through Claude Code.') } },
    });
    await showConfig(page);
    // While loading, the saved model stands in a disabled box.
    await expect.poll(() => page.getByText('Reading its models…').count()).toBe(1);
    expect(await page.getByLabel('Model').isDisabled()).toBe(true);
    await answerHeld(page, 'agent_models', { error: 'Claude Code could not be started.' });
    await expect.poll(() => page.getByRole('alert').innerText()).toBe('Claude Code could not be started. Try again');
    await page.getByRole('button', { name: 'Try again' }).click();
    await answerHeld(page, 'agent_models', { value: models });
    const box = page.getByLabel('Model');
    await expect.poll(() => box.isEnabled()).toBe(true);
    expect(await box.locator('option').allInnerTexts()).toEqual(['haiku-old (no longer offered)', 'Opus', 'Sonnet']);
    expect(await box.inputValue()).toBe('haiku-old');
    expect(await page.getByRole('alert').innerText()).toBe('Pick another model, then save.');
    await box.selectOption('sonnet');
    await expect.poll(() => page.getByRole('alert').count()).toBe(0);
    expect(await box.locator('option').allInnerTexts()).toEqual(['Opus', 'Sonnet']);

    // Codex offers nothing; coming back to Claude Code shows its list at once.
    await choose(page, 'Codex');
    await answerHeld(page, 'agent_models', { value: { current: '', options: [] } });
    await expect
      .poll(() => page.getByText('Codex offers no choice of model here, so it uses its own.').count())
      .toBe(1);
    await choose(page, 'Claude Code');
    expect(await page.getByLabel('Model').inputValue()).toBe('sonnet');
    expect(await callsOf(page, 'agent_models')).toHaveLength(3);

    // "Check again" asks for the list anew once the new report is in.
    await page.getByRole('button', { name: 'Check again' }).click();
    await expect.poll(() => callsOf(page, 'agent_models').then((c) => c.length)).toBe(4);
    expect(((await callsOf(page, 'agent_models')) as { agent: string }[]).map((c) => c.agent)).toEqual(['claude', 'claude', 'codex', 'claude']);

    await page.locator('footer').getByRole('button', { name: 'Save', exact: true }).click();
    await expect.poll(() => callsOf(page, 'save_config_cmd').then((c) => c.length)).toBe(1);
    const [saved] = (await callsOf(page, 'save_config_cmd')) as { config: typeof STORED }[];
    expect(saved.config.agent_models).toEqual({ claude: 'sonnet', codex: 'gpt' });
    expect(errors).toEqual([]);
    await page.context().close();
  });
});

describe('Hermes on a server', () => {
  const FOUND = (trusted: boolean, port = 22, user = 'ada') => ({
    remote: { host: 'box.example.net', port, user, key_path: '', command: 'hermes', folder: '' },
    identity: { trusted, fingerprints: ['256 SHA256:abc box.example.net (ED25519)', '3072 SHA256:def box.example.net (RSA)'] },
  });
  const CONNECTED = { host: 'box.example.net', port: 22, user: 'ada', key_path: '', command: '/home/ada/.local/bin/hermes', folder: '/home/ada/tarvik-workspace' };

  it('a failure to reach the server scrolls into view', async () => {
    const { page } = await open({
      stored: { agent: 'hermes' },
      answers: {
        check_agent: { value: READY('Hermes on this computer is ready.') },
        hermes_find: { error: 'Nothing answers on port 22 of box.example.net: the port is closed or no server listens there.' },
      },
    });
    await page.setViewportSize({ width: 700, height: 420 });
    await showConfig(page);
    await page.getByRole('button', { name: 'A remote server' }).click();
    const address = page.getByLabel('Server address');
    await address.scrollIntoViewIfNeeded();
    await address.fill('ada@box');
    await address.press('Enter');
    const alert = page.getByRole('alert');
    await expect.poll(() => alert.count()).toBe(1);
    // Inside the part of the window's scrolling body that shows.
    const inView = () =>
      alert.evaluate((element) => {
        let pane = element.parentElement;
        while (pane && !/auto|scroll/.test(getComputedStyle(pane).overflowY)) pane = pane.parentElement;
        const box = element.getBoundingClientRect();
        const shown = pane ? pane.getBoundingClientRect() : { top: 0, bottom: window.innerHeight };
        return box.top >= shown.top && box.bottom <= shown.bottom;
      });
    await expect.poll(inView).toBe(true);
    await page.context().close();
  });

  it('a server whose keys changed since they were confirmed is offered for confirmation again, saying so', async () => {
    const { page, errors } = await open({
      stored: { agent: 'hermes' },
      answers: {
        check_agent: { value: READY('Hermes on this computer is ready.') },
        hermes_find: { value: { ...FOUND(false), identity: { ...FOUND(false).identity, changed: true } } },
        hermes_trust: { value: null },
        hermes_connect: { value: { state: 'ready', remote: CONNECTED } },
      },
    });
    await showConfig(page);
    await page.getByRole('button', { name: 'A remote server' }).click();
    const address = page.getByLabel('Server address');
    await address.fill('ada@box');
    await address.press('Enter');
    await expect.poll(() => page.locator('[class*="_print_"]').allInnerTexts()).toEqual(FOUND(false).identity.fingerprints);
    expect(await page.getByRole('alert').innerText()).toMatch(/^This server's identity has changed since you confirmed it\./);
    expect(await page.getByText('This is the first time Tarvik has seen this server.', { exact: false }).count()).toBe(0);
    // Nothing is tested before the user confirms the new keys.
    expect(await callsOf(page, 'hermes_connect')).toEqual([]);
    await page.getByRole('button', { name: 'This is my server' }).click();
    await expect.poll(() => callsOf(page, 'hermes_connect').then((c) => c.length)).toBe(1);
    expect(await callsOf(page, 'hermes_trust')).toEqual([
      { remote: FOUND(false).remote, fingerprints: FOUND(false).identity.fingerprints },
    ]);
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('finds, confirms and tests a server, then a key edit asks for a new test', async () => {
    const { page, errors } = await open({
      stored: { agent: 'hermes' },
      hold: ['hermes_trust', 'hermes_connect'],
      answers: {
        check_agent: { value: READY('Hermes on this computer is ready.') },
        hermes_find: { value: FOUND(false) },
        hermes_trust: { value: null },
        hermes_connect: { value: { state: 'ready', remote: CONNECTED } },
      },
    });
    await showConfig(page);
    await expect.poll(() => checks(page)).toEqual(['claude', 'codex', 'antigravity', 'hermes']);
    await page.getByRole('button', { name: 'A remote server' }).click();
    await expect.poll(() => checks(page).then((c) => c.at(-1))).toBe('hermes@');
    expect(await page.getByRole('button', { name: 'Set up Hermes' }).count()).toBe(0);
    const address = page.getByLabel('Server address');
    expect(await address.getAttribute('placeholder')).toBe('ubuntu@203.0.113.10');
    const connect = page.getByRole('button', { name: 'Connect', exact: true });
    expect(await connect.isDisabled()).toBe(true);
    // Enter in a blank field does nothing.
    await address.fill('   ');
    await address.press('Enter');

    await address.fill('ada@box');
    await address.press('Enter');
    await expect.poll(() => page.locator('[class*="_print_"]').allInnerTexts()).toEqual(FOUND(false).identity.fingerprints);
    expect(await callsOf(page, 'hermes_find')).toEqual([{ address: 'ada@box', current: REMOTE }]);
    expect(await page.locator('[class*="_commandText_"]').allInnerTexts()).toContain('ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub');

    // The keys changed meanwhile: the sentence shows and the block stays.
    await page.getByRole('button', { name: 'This is my server' }).click();
    await expect.poll(() => page.getByRole('button', { name: 'Connecting…' }).count()).toBe(1);
    await answerHeld(page, 'hermes_trust', { error: "The server's identity changed while you were checking it. Nothing was saved." });
    await expect
      .poll(() => page.getByRole('alert').innerText())
      .toBe("The server's identity changed while you were checking it. Nothing was saved.");
    expect(await page.locator('[class*="_print_"]').count()).toBe(2);

    await page.getByRole('button', { name: 'This is my server' }).click();
    await answerHeld(page, 'hermes_trust', { value: null });
    await expect.poll(() => page.locator('[class*="_print_"]').count()).toBe(0);
    // Only one action at a time: Connect is refused while the test runs.
    expect(await connect.isDisabled()).toBe(true);
    await answerHeld(page, 'hermes_connect', { value: { state: 'ready', remote: CONNECTED } });
    await expect.poll(() => page.getByText('Connected to the server. Press Save to keep it.').count()).toBe(1);
    expect(await callsOf(page, 'hermes_trust')).toEqual([
      { remote: FOUND(false).remote, fingerprints: FOUND(false).identity.fingerprints },
      { remote: FOUND(false).remote, fingerprints: FOUND(false).identity.fingerprints },
    ]);
    expect(await callsOf(page, 'hermes_connect')).toEqual([{ remote: FOUND(false).remote }]);
    // The agents section checks the tested record, then offers the set-up.
    await expect
      .poll(async () => ((await callsOf(page, 'check_agent')).at(-1) as { config: typeof STORED }).config.remote)
      .toEqual(CONNECTED);
    await expect.poll(() => page.getByRole('button', { name: 'Set up Hermes' }).count()).toBe(1);
    expect(await page.getByRole('button', { name: 'Connect again' }).count()).toBe(1);
    await screenshot(page, 'settings-hermes-connected');

    // A new key file empties the folder: test again before use.
    await page.locator('[class*="_connect_"] summary').click();
    await page.getByLabel('Key file', { exact: false }).fill('~/.ssh/other');
    await expect.poll(() => page.getByText('Connected to the server.', { exact: false }).count()).toBe(0);
    expect(await page.getByRole('button', { name: 'Connect', exact: true }).count()).toBe(1);
    expect(await page.getByRole('button', { name: 'Set up Hermes' }).count()).toBe(0);

    await page.locator('footer').getByRole('button', { name: 'Save', exact: true }).click();
    await expect.poll(() => callsOf(page, 'save_config_cmd').then((c) => c.length)).toBe(1);
    const [saved] = (await callsOf(page, 'save_config_cmd')) as { config: typeof STORED }[];
    expect([saved.config.hermes_remote, saved.config.remote]).toEqual([true, { ...CONNECTED, key_path: '~/.ssh/other', folder: '' }]);

    // Back to this computer: the local report is still fresh, so nothing is asked.
    const asked = (await callsOf(page, 'check_agent')).length;
    await page.getByRole('button', { name: 'This computer' }).click();
    await expect.poll(() => page.getByLabel('Server address').count()).toBe(0);
    expect(await status(page)).toBe('Hermes on this computer is ready.');
    expect(await callsOf(page, 'check_agent')).toHaveLength(asked);
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('guides to a key, names a missing Hermes, and removes the server', async () => {
    const { page, errors } = await open({
      stored: { agent: 'hermes', hermes_remote: true, remote: CONNECTED },
      answers: {
        check_agent: { value: READY('Connected to Hermes on your server.') },
        hermes_find: { value: FOUND(true, 2222, '') },
        hermes_connect: { value: { state: 'no_key', remote: FOUND(true, 2222, '').remote } },
        hermes_forget: { value: null },
      },
    });
    await showConfig(page);
    // A saved, tested record: its address, the success note, "Connect again".
    const address = page.getByLabel('Server address');
    await expect.poll(() => address.inputValue()).toBe('ada@box.example.net');
    expect(await page.getByText('Connected to the server. Press Save to keep it.').count()).toBe(1);
    await expect.poll(() => page.getByRole('button', { name: 'Set up Hermes' }).count()).toBe(1);

    await page.getByRole('button', { name: 'Connect again' }).click();
    await expect.poll(() => page.locator('[class*="_guide_"] [class*="_commandText_"]').allInnerTexts()).toEqual([
      'ssh-keygen -t ed25519 -f ~/.ssh/tarvik_hermes',
      'ssh-copy-id -i ~/.ssh/tarvik_hermes.pub -p 2222 user@box.example.net',
    ]);
    expect(await page.locator('[class*="_guide_"]').innerText()).toContain('sudo tailscale set --ssh');
    // The found record is in the working copy, untested.
    expect(await page.getByRole('button', { name: 'Connect', exact: true }).count()).toBe(1);

    await page.evaluate(() => {
      (window as unknown as { __fakeShell: { answers: Record<string, unknown> } }).__fakeShell.answers.hermes_connect = {
        value: { state: 'no_hermes', remote: { host: 'box.example.net', port: 2222, user: 'ubuntu', key_path: '', command: 'hermes', folder: '' } },
      };
    });
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await expect
      .poll(() => page.getByRole('alert').innerText())
      .toBe('Signed in to the server as ubuntu, but Hermes is not installed there. Install it on the server, then connect again.');

    const before = (await callsOf(page, 'check_agent')).length;
    await page.getByRole('button', { name: 'Remove this server' }).click();
    await expect.poll(() => page.getByRole('button', { name: 'This computer' }).getAttribute('aria-pressed')).toBe('true');
    expect(await callsOf(page, 'hermes_forget')).toEqual([{ remote: FOUND(true, 2222, '').remote }]);
    // Hermes is checked again on this computer.
    await expect
      .poll(async () => ((await callsOf(page, 'check_agent')).slice(before) as { agent: string; config: typeof STORED }[]).map((c) => [c.agent, c.config.hermes_remote]))
      .toContainEqual(['hermes', false]);
    await page.getByRole('button', { name: 'A remote server' }).click();
    await expect.poll(() => address.inputValue()).toBe('');
    expect(await page.getByRole('button', { name: 'Remove this server' }).count()).toBe(0);
    expect(errors).toEqual([]);
    await page.context().close();
  });
});
