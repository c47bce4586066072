// The settings window in a real browser engine against the fake shell, with
// the page's clock in the test's hand: loading, saving and discarding the
// working copy, closing with Escape, the reported reply, the profile, the
// feedback form and the permissions panel.
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium, openPage, type ShellOptions } from './support/browser';
import { callsOf, calledCommands, emit, releaseHeld, screenshot, setAnswer } from './support/fake';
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

// The record as the core answers it: every key, a provider the window does not
// offer, and shake values that match no preset.
const STORED = {
  provider: 'ollama',
  ollama_base_url: 'http://localhost:11434',
  openai_api_key: 'sk-test',
  groq_api_key: '',
  anthropic_api_key: '',
  default_model: 'llama3.2',
  vision_model: '',
  stt_model: '',
  system_prompt: 'Be brief.',
  reversal_threshold: 3,
  window_ms: 600,
  min_displacement: 35,
  cooldown_ms: 1500,
  capture_radius: 350,
  overlay_width: 440,
  overlay_height: 520,
  enable_tools: true,
  allowed_tool_categories: ['Screen', 'Clipboard'],
  always_ask_before_ui_control: false,
  max_tool_iterations: 10,
  auto_dismiss_short_responses: true,
  auto_dismiss_word_threshold: 40,
  auto_dismiss_delay_ms: 5000,
  quick_actions_enabled: true,
  history_max_entries: 50,
  read_allowed_roots: ['/home/ada'],
  clean_responses: false,
  managed_endpoint: 'https://tarvik.app/api',
  agent: 'builtin',
  agent_folder: '',
  hermes_remote: false,
  remote: { host: '', port: 22, user: '', key_path: '', command: 'hermes', folder: '' },
  agent_models: {},
};

const SIGNED_IN = { signed_in: true, email: 'ada@example.com', name: 'Ada Lovelace', server: true };

function shell(extra: Partial<ShellOptions> = {}, answers: ShellOptions['answers'] = {}): ShellOptions {
  return {
    label: 'settings',
    answers: {
      get_config: { value: STORED },
      save_config_cmd: { value: null },
      hide_settings: { value: null },
      account_state: { value: SIGNED_IN },
      app_info: { value: { version: '0.5.0', os: 'linux x86_64' } },
      mac_permissions: { value: { accessibility: true, screen_recording: true } },
      ...answers,
    },
    ...extra,
  };
}

async function open(options: ShellOptions, clock = true): Promise<{ page: Page; errors: string[] }> {
  const opened = await openPage(browser, server.origin, options, { clock });
  // The page's time stands still until the test moves it.
  if (clock) await opened.page.clock.pauseAt((await opened.page.evaluate(() => Date.now())) + 1000);
  await opened.page.setViewportSize({ width: 700, height: 600 });
  return opened;
}

/** Hides or shows the window as the web view reports it. */
const setShown = (page: Page, shown: boolean) =>
  page.evaluate((shown) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (shown ? 'visible' : 'hidden') });
    document.dispatchEvent(new Event('visibilitychange'));
  }, shown);

const tab = (page: Page, name: string) => page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name });
const footerButton = (page: Page, name: string) => page.locator('footer').getByRole('button', { name, exact: true });

describe('a window not shown yet', () => {
  it('holds no view until first shown, then loads it and reads the settings', async () => {
    const { page, errors } = await openPage(browser, server.origin, shell(), { hidden: true });
    await page.setViewportSize({ width: 700, height: 600 });
    await page.waitForTimeout(300);
    const fetchedViews = () =>
      page.evaluate(() =>
        performance
          .getEntriesByType('resource')
          .map((entry) => entry.name)
          .filter((name) => /\/assets\/(SettingsView|mount)-/.test(name)),
      );
    expect(await page.evaluate(() => document.getElementById('root')!.childNodes.length)).toBe(0);
    expect(await fetchedViews()).toEqual([]);
    expect(await calledCommands(page)).toEqual([]);

    await setShown(page, true);
    await expect.poll(() => page.getByText('Tarvik settings').count()).toBe(1);
    expect((await fetchedViews()).length).toBeGreaterThanOrEqual(2);
    expect(await callsOf(page, 'get_config')).toHaveLength(1);
    expect(errors).toEqual([]);
  });

  it('keeps a reply reported as the core first shows it, and opens Support with it', async () => {
    const { page, errors } = await openPage(browser, server.origin, shell(), { hidden: true });
    await page.setViewportSize({ width: 700, height: 600 });
    // The page listens for it before any view loads.
    await expect.poll(() => calledCommands(page).then((sent) => sent.length), { timeout: 5000 }).toBe(0);
    await page.waitForTimeout(300);
    await emit(page, 'report-reply', 'The sky is green.', 'settings');
    await setShown(page, true);
    const box = page.getByLabel('What is on your mind?');
    await expect.poll(() => box.count()).toBe(1);
    expect(await box.inputValue()).toBe('What is wrong with this reply: \n\nThe reply:\nThe sky is green.');
    expect(await tab(page, 'Support').getAttribute('aria-current')).toBe('page');
    expect(errors).toEqual([]);
  });
});

describe('the configuration form', () => {
  it('loads clean, saves with the hosted provider, names the keys it changed and reads "Saved" for 2,000 ms', async () => {
    const { page, errors } = await open(shell());
    await expect.poll(() => page.getByText('Tarvik settings').count()).toBe(1);
    await tab(page, 'Configuration').click();
    await expect.poll(() => tab(page, 'Configuration').getAttribute('aria-current')).toBe('page');
    expect(await footerButton(page, 'Save').isDisabled()).toBe(true);
    expect(await footerButton(page, 'Discard').isDisabled()).toBe(true);
    expect(await page.getByText('Unsaved changes').count()).toBe(0);

    // 3, 600, 35 is no preset: the group says so and no button is pressed.
    const presets = page.getByRole('group', { name: 'Shake sensitivity' }).getByRole('button');
    expect(await presets.evaluateAll((b) => b.map((e) => e.getAttribute('aria-pressed')))).toEqual(['false', 'false', 'false']);
    expect(await page.locator('summary').first().innerText()).toBe('Fine tune (custom)');

    await presets.getByText('Normal').click();
    await expect.poll(() => page.getByText('Unsaved changes').count()).toBe(1);
    expect(await page.locator('summary').first().innerText()).toBe('Fine tune');
    await footerButton(page, 'Save').click();
    await expect.poll(() => footerButton(page, 'Saved').count()).toBe(1);

    const [sent] = (await callsOf(page, 'save_config_cmd')) as { config: Record<string, unknown>; keys: string[] }[];
    expect(sent.config).toEqual({ ...STORED, provider: 'managed', reversal_threshold: 3, window_ms: 600, min_displacement: 30 });
    // Only what the user changed (and the provider) is set; the core keeps the rest as stored.
    expect(sent.keys).toEqual(['provider', 'min_displacement']);
    // The preset leaves the pause alone.
    expect(sent.config.cooldown_ms).toBe(1500);
    expect(Object.keys(sent.config)).toEqual(Object.keys(STORED));

    expect(await footerButton(page, 'Saved').isEnabled()).toBe(true);
    expect(await page.getByText('Unsaved changes').count()).toBe(0);
    await page.clock.runFor(1999);
    expect(await footerButton(page, 'Saved').count()).toBe(1);
    await page.clock.runFor(1);
    await expect.poll(() => footerButton(page, 'Save').isDisabled()).toBe(true);
    await screenshot(page, 'settings-config');
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('is clean again when a slider goes back; a change while "Saved" shows brings "Save" back at once', async () => {
    const { page } = await open(shell({}, { get_config: { value: { ...STORED, reversal_threshold: 8 } } }));
    await tab(page, 'Configuration').click();
    await page.getByText('Fine tune').click();
    const slider = page.getByLabel('Direction changes');
    // A hand-edited value: the readout tells it, the thumb rests at the end.
    expect(await page.locator('label[for="slider-reversal_threshold"]').innerText()).toMatch(/Direction changes\s*8$/);
    expect(await slider.inputValue()).toBe('6');
    expect(await page.locator('label[for="slider-cooldown_ms"]').innerText()).toMatch(/1\.5 s$/);

    const pause = page.getByLabel('Pause between shakes');
    await pause.fill('2000');
    await expect.poll(() => page.getByText('Unsaved changes').count()).toBe(1);
    expect(await page.locator('label[for="slider-cooldown_ms"]').innerText()).toMatch(/2\.0 s$/);
    await pause.fill('1500');
    await expect.poll(() => page.getByText('Unsaved changes').count()).toBe(0);
    expect(await footerButton(page, 'Save').isDisabled()).toBe(true);

    await slider.fill('4');
    // The core reads back what it stored.
    await setAnswer(page, 'get_config', { value: { ...STORED, reversal_threshold: 4 } });
    await footerButton(page, 'Save').click();
    await expect.poll(() => footerButton(page, 'Saved').count()).toBe(1);
    await page.getByRole('button', { name: 'Firmer' }).click();
    await expect.poll(() => footerButton(page, 'Save').count()).toBe(1);
    expect(await page.getByRole('button', { name: 'Firmer' }).getAttribute('aria-pressed')).toBe('true');

    // Discard returns to the last save, not to the first load.
    await footerButton(page, 'Discard').click();
    await expect.poll(() => slider.inputValue()).toBe('4');
    expect(await page.getByText('Unsaved changes').count()).toBe(0);
    await page.context().close();
  });

  it('says why a save was refused and keeps the edits dirty', async () => {
    const refusal =
      'The Groq API key in Settings holds a line break or another control character, so it cannot be sent. Paste the key again.';
    const { page, errors } = await open(shell({}, { save_config_cmd: { error: refusal } }));
    await tab(page, 'Configuration').click();
    await page.getByText('Show answers only').click();
    await footerButton(page, 'Save').click();
    await expect.poll(() => errors).toEqual([`[SettingsView] save_config_cmd failed: ${refusal}`]);
    await expect.poll(() => page.getByRole('alert').innerText()).toBe(refusal);
    expect(await footerButton(page, 'Save').isEnabled()).toBe(true);
    // The next edit takes the sentence away.
    await page.getByText('Show answers only').click();
    await expect.poll(() => page.getByRole('alert').count()).toBe(0);
    await page.getByText('Show answers only').click();
    await expect.poll(() => page.getByText('Unsaved changes').count()).toBe(1);
    await page.context().close();
  });

  it('reads the settings again when shown with no unsaved changes, and only then', async () => {
    const { page } = await open(shell());
    await tab(page, 'Configuration').click();
    const pause = page.locator('label[for="slider-cooldown_ms"]');
    await page.getByText('Fine tune').click();
    expect(await pause.innerText()).toMatch(/1\.5 s$/);
    const reads = () => callsOf(page, 'get_config').then((calls) => calls.length);
    expect(await reads()).toBe(1);

    // Changed elsewhere while the window was hidden.
    await setAnswer(page, 'get_config', { value: { ...STORED, cooldown_ms: 3000, ollama_base_url: 'http://localhost:11500' } });
    await setShown(page, false);
    await setShown(page, true);
    await expect.poll(() => pause.innerText()).toMatch(/3\.0 s$/);
    expect(await reads()).toBe(2);
    expect(await page.getByText('Unsaved changes').count()).toBe(0);

    // With unsaved edits the window keeps its copy.
    await page.getByText('Show answers only').click();
    await setAnswer(page, 'get_config', { value: { ...STORED, cooldown_ms: 4000 } });
    await setShown(page, false);
    await setShown(page, true);
    await page.clock.runFor(100);
    expect(await reads()).toBe(2);
    expect(await pause.innerText()).toMatch(/3\.0 s$/);
    expect(await page.getByText('Unsaved changes').count()).toBe(1);
    await page.context().close();
  });

  it('after a save takes what the file holds, keeping edits made while it was saving', async () => {
    const { page } = await open(shell({ hold: ['save_config_cmd'] }));
    await tab(page, 'Configuration').click();
    await page.getByText('Show answers only').click();
    await footerButton(page, 'Save').click();
    await expect.poll(() => callsOf(page, 'save_config_cmd').then((calls) => calls.length)).toBe(1);
    const [sent] = (await callsOf(page, 'save_config_cmd')) as { keys: string[] }[];
    expect(sent.keys).toEqual(['provider', 'clean_responses']);

    // Meanwhile: a model picked elsewhere lands in the file, and the user
    // moves on to another control.
    const stored = { ...STORED, provider: 'managed', clean_responses: true, agent_models: { codex: 'gpt-5' }, cooldown_ms: 2500 };
    await setAnswer(page, 'get_config', { value: stored });
    await page.getByRole('button', { name: 'Firmer' }).click();
    await releaseHeld(page);
    await expect.poll(() => callsOf(page, 'get_config').then((calls) => calls.length)).toBe(2);
    await page.getByText('Fine tune').click();
    await expect.poll(() => page.locator('label[for="slider-cooldown_ms"]').innerText()).toMatch(/2\.5 s$/);
    expect(await page.getByRole('button', { name: 'Firmer' }).getAttribute('aria-pressed')).toBe('true');
    expect(await page.getByText('Unsaved changes').count()).toBe(1);

    // The next save sets only the preset's keys, so the picked model stays.
    await page.clock.runFor(2000);
    await footerButton(page, 'Save').click();
    await expect.poll(() => callsOf(page, 'save_config_cmd').then((calls) => calls.length)).toBe(2);
    const second = (await callsOf(page, 'save_config_cmd'))[1] as { config: typeof STORED; keys: string[] };
    expect(second.keys).toEqual(['provider', 'reversal_threshold', 'window_ms', 'min_displacement']);
    expect(second.config.agent_models).toEqual({ codex: 'gpt-5' });
    await page.context().close();
  });

  it('stays on "Loading…" while the settings have not come', async () => {
    const { page } = await open(shell({ hold: ['get_config'] }));
    await expect.poll(() => calledCommands(page)).toContain('get_config');
    expect(await page.locator('#root').innerText()).toBe('Loading…');
    await releaseHeld(page);
    await expect.poll(() => page.getByText('Tarvik settings').count()).toBe(1);
    await page.context().close();
  });
});

describe('closing', () => {
  it('Escape in the instructions hides the window and keeps the unsaved text', async () => {
    const { page } = await open(shell());
    await tab(page, 'Configuration').click();
    await page.getByText('Advanced').click();
    const instructions = page.getByLabel('Instructions for the built-in assistant');
    await instructions.fill('Answer in French.');
    await instructions.press('Escape');
    await expect.poll(() => calledCommands(page)).toContain('hide_settings');
    expect(await instructions.inputValue()).toBe('Answer in French.');
    expect(await page.getByText('Unsaved changes').count()).toBe(1);
    await page.context().close();
  });

  it('hides its own window when the core cannot', async () => {
    const { page } = await open(
      shell({}, { hide_settings: { error: 'No.' }, 'plugin:window|hide': { value: null } }),
    );
    await page.getByRole('button', { name: 'Close' }).click();
    await expect.poll(() => callsOf(page, 'plugin:window|hide')).toEqual([{ label: 'settings' }]);
    await page.context().close();
  });
});

describe('a reported reply', () => {
  it('opens Support with the reply prefilled as "Other", and leaves the configuration alone', async () => {
    const { page } = await open(shell({}, { account_feedback: { value: null } }));
    await tab(page, 'Configuration').click();
    await page.getByText('Show answers only').click();

    // First a thanks box, which the report then replaces.
    await tab(page, 'Support').click();
    await page.getByRole('textbox').fill('The overlay flickers.');
    await page.getByRole('button', { name: 'Send', exact: true }).click();
    await expect.poll(() => page.getByText('Thank you. We read every message.').count()).toBe(1);

    const reply = 'y'.repeat(10000);
    await emit(page, 'report-reply', reply, 'settings');
    const box = page.getByLabel('What is on your mind?');
    await expect.poll(() => box.count()).toBe(1);
    expect(await box.inputValue()).toBe('What is wrong with this reply: \n\nThe reply:\n' + 'y'.repeat(3500));
    expect(await page.getByRole('button', { name: 'Other' }).getAttribute('aria-pressed')).toBe('true');

    // Typing stops at 4,000 characters.
    await box.fill('z'.repeat(4100));
    expect((await box.inputValue()).length).toBe(4000);

    // An empty report only selects the tab.
    await tab(page, 'Configuration').click();
    expect(await page.getByText('Unsaved changes').count()).toBe(1);
    await emit(page, 'report-reply', '', 'settings');
    await expect.poll(() => tab(page, 'Support').getAttribute('aria-current')).toBe('page');
    expect(await page.getByRole('textbox').inputValue()).toBe('');
    expect(await page.getByRole('button', { name: 'Bug' }).getAttribute('aria-pressed')).toBe('true');
    await page.context().close();
  });
});

describe('the profile', () => {
  it.each([
    { standing: SIGNED_IN, letter: 'A', lines: ['Ada Lovelace', 'ada@example.com'] },
    { standing: { ...SIGNED_IN, name: '' }, letter: 'A', lines: ['ada@example.com'] },
    { standing: { ...SIGNED_IN, name: '  émile zola' }, letter: 'É', lines: ['émile zola', 'ada@example.com'] },
  ])('shows $lines with the letter $letter', async ({ standing, letter, lines }) => {
    const { page } = await open(shell({}, { account_state: { value: standing } }));
    await expect.poll(() => page.getByText(lines[0], { exact: true }).count()).toBe(1);
    const who = page.locator('section').first();
    expect(await who.locator('[aria-hidden="true"]').first().innerText()).toBe(letter);
    for (const line of lines) expect(await who.getByText(line, { exact: true }).count()).toBe(1);
    await page.context().close();
  });

  it('says what the keyring still owes a signed-in user', async () => {
    const notice =
        'You are signed in, but Tarvik could not keep your renewed sign-in in the keyring (Cannot create an item in a locked collection). It tries again by itself; if the keyring is locked, unlock it, or you will have to sign in again after Tarvik restarts.';
    const {page} = await open(shell({}, {account_state: {value: {...SIGNED_IN, notice}}}));
    await expect.poll(() => page.getByRole('status').allInnerTexts()).toContain(notice);
    expect(await page.getByRole('button', {name: 'Sign out'}).isDisabled()).toBe(false);
    await page.context().close();
  });

  it('reads "Loading…" with Sign out disabled until the standing comes', async () => {
    const { page } = await open(shell({}, { account_state: { error: 'Only the account screens can do this.' } }));
    await expect.poll(() => page.getByText('Loading…').count()).toBe(1);
    expect(await page.getByRole('button', { name: 'Sign out' }).isDisabled()).toBe(true);
    await page.context().close();
  });

  it('Sign out is busy while it runs, shows a failure, and is usable again after a success', async () => {
    const { page } = await open(shell({ hold: ['account_sign_out'] }, { account_sign_out: { value: null } }));
    const button = page.getByRole('button', { name: 'Sign out' });
    await expect.poll(() => button.isEnabled()).toBe(true);
    await button.click();
    await expect.poll(() => button.isDisabled()).toBe(true);
    await releaseHeld(page, { error: 'Only the account screens can do this.' });
    await expect.poll(() => page.getByRole('alert').innerText()).toBe('Only the account screens can do this.');
    expect(await button.isEnabled()).toBe(true);

    await button.click();
    await expect.poll(() => page.getByRole('alert').count()).toBe(0);
    await releaseHeld(page);
    // The core has hidden the window; the next account finds the button working.
    await expect.poll(() => button.isEnabled()).toBe(true);
    await screenshot(page, 'settings-profile');
    await page.context().close();
  });
});

describe('the feedback form', () => {
  it('sends the untrimmed message once it has five characters, and shows the thanks box', async () => {
    const { page } = await open(shell({ hold: ['account_feedback'] }, { account_feedback: { value: null } }));
    await tab(page, 'Support').click();
    const box = page.getByLabel('What went wrong?');
    expect(await box.getAttribute('placeholder')).toBe('What you did, what you expected, what happened instead');
    const sendButton = page.getByRole('button', { name: 'Send', exact: true });
    await box.fill('  abcd  ');
    expect(await sendButton.isDisabled()).toBe(true);
    await page.getByRole('button', { name: 'Idea' }).click();
    await page.getByLabel('What would you like to see?').fill('  abcde  ');
    await sendButton.click();
    await expect.poll(() => page.getByRole('button', { name: 'Sending…' }).isDisabled()).toBe(true);
    expect(await callsOf(page, 'account_feedback')).toEqual([{ kind: 'idea', message: '  abcde  ' }]);
    await releaseHeld(page, { error: 'Could not reach the account server.' });
    await expect.poll(() => page.getByRole('alert').innerText()).toBe('Could not reach the account server.');
    expect(await page.getByRole('textbox').inputValue()).toBe('  abcde  ');

    await sendButton.click();
    await releaseHeld(page);
    await expect.poll(() => page.getByText('Thank you. We read every message.').count()).toBe(1);
    await page.getByRole('button', { name: 'Send another' }).click();
    expect(await page.getByLabel('What would you like to see?').inputValue()).toBe('');
    expect(await page.getByText('Tarvik 0.5.0').count()).toBe(1);
    await page.context().close();
  });

  it('keeps Send disabled while signed out, whatever the message', async () => {
    const { page } = await open(shell({}, { account_state: { value: { ...SIGNED_IN, signed_in: false } } }));
    await tab(page, 'Support').click();
    await page.getByRole('textbox').fill('A long and careful report.');
    await page.clock.runFor(100);
    expect(await page.getByRole('button', { name: 'Send', exact: true }).isDisabled()).toBe(true);
    await page.context().close();
  });

  it('copies the address and reads "Copied" for 2,000 ms from the first press', async () => {
    const { page } = await open(shell());
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
    await tab(page, 'Support').click();
    const address = await page.locator('code').innerText();
    expect(address).toMatch(/^[^@\s]+@[^@\s]+\.[a-z]+$/);
    // The clipboard answers in real time while the page's clock stands still:
    // count the finished writes so the clock moves on only after the page saw them.
    await page.evaluate(() => {
      const write = navigator.clipboard.writeText.bind(navigator.clipboard);
      const counted = window as unknown as { copies: number };
      counted.copies = 0;
      navigator.clipboard.writeText = (text: string) => write(text).then(() => void counted.copies++);
    });
    const copies = () => page.evaluate(() => (window as unknown as { copies: number }).copies);
    await page.getByRole('button', { name: 'Copy' }).click();
    await expect.poll(() => page.getByRole('button', { name: 'Copied' }).count()).toBe(1);
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(address);
    await page.clock.runFor(1000);
    await page.getByRole('button', { name: 'Copied' }).click();
    await expect.poll(copies).toBe(2);
    await page.clock.runFor(1000);
    await expect.poll(() => page.getByRole('button', { name: 'Copy' }).count()).toBe(1);
    await screenshot(page, 'settings-support');
    await page.context().close();
  });
});

describe('the permissions panel', () => {
  it('shows each one, says what to do about the missing one and goes away within 2 s once both are on', async () => {
    const { page } = await open(
      shell({}, {
        mac_permissions: { value: { accessibility: true, screen_recording: false } },
        mac_ask_permission: { value: null },
      }),
    );
    await tab(page, 'Configuration').click();
    const panel = page.getByRole('region', { name: 'Permissions' });
    await expect.poll(() => panel.count()).toBe(1);
    const rows = await panel.locator(':scope > div').allInnerTexts();
    expect(rows.map((row) => row.replace(/\s+/g, ' ').trim())).toEqual([
      'Keyboard and mouse control To read your selection, insert answers and use Act mode. On',
      'Screen reading This X connection may not read the screen, so Tarvik cannot see what you are asking about. ' +
        'Run Tarvik on the desktop itself or over a trusted X connection. Missing',
    ]);
    expect(await panel.locator('p').innerText()).toBe('After that, quit Tarvik from its tray icon and start it again.');
    // Nothing on this desktop can be switched on from here: no button offers it.
    expect(await panel.getByRole('button').count()).toBe(0);
    expect(await callsOf(page, 'mac_ask_permission')).toEqual([]);

    await setAnswer(page, 'mac_permissions', { value: { accessibility: true, screen_recording: true } });
    await page.clock.runFor(2000);
    await expect.poll(() => panel.count()).toBe(0);
    // It goes on asking while hidden, so a permission turned off comes back.
    await setAnswer(page, 'mac_permissions', { value: { accessibility: false, screen_recording: true } });
    await page.clock.runFor(2000);
    await expect.poll(() => panel.getByText('Missing').count()).toBe(1);
    await page.context().close();
  });
});
