// The welcome window in a real browser engine against the fake shell: its
// steps and their texts, the sign-in attempts and their outcomes, closing,
// its fixed dark look and reduced motion.
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium, openPage, type ShellOptions } from './support/browser';
import { calledCommands, callsOf, emit, releaseHeld, screenshot } from './support/fake';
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

const SIGNED_OUT = { signed_in: false, email: '', name: '', server: true };
const ADA = { signed_in: true, email: 'ada@example.com', name: 'Ada Lovelace', server: true };

function shell(answers: ShellOptions['answers'] = {}, hold: string[] = ['account_sign_in']): ShellOptions {
  return {
    label: 'welcome',
    hold,
    answers: {
      account_state: { value: SIGNED_OUT },
      account_sign_in: { value: null },
      account_cancel_sign_in: { value: null },
      welcome_close: { value: null },
      show_settings: { value: null },
      mac_permissions: { value: { accessibility: true, screen_recording: true } },
      ...answers,
    },
  };
}

async function open(options: ShellOptions): Promise<{ page: Page; errors: string[] }> {
  const opened = await openPage(browser, server.origin, options, { clock: true });
  // The page's time stands still until the test moves it.
  await opened.page.clock.pauseAt((await opened.page.evaluate(() => Date.now())) + 1000);
  await opened.page.setViewportSize({ width: 820, height: 540 });
  return opened;
}

const title = (page: Page) => page.locator('h1').innerText();
const stepText = (page: Page) => page.locator('h1 + p').innerText();
const button = (page: Page, name: string) => page.getByRole('button', { name, exact: true });

describe('the steps', () => {
  it('start: the greeting with both buttons disabled until the standing comes', async () => {
    const { page } = await open(shell({}, ['account_state']));
    await expect.poll(() => calledCommands(page)).toContain('account_state');
    expect(await title(page)).toBe('Shake. Ask.\nDone.');
    expect(await stepText(page)).toBe(
      'Wave your mouse and an assistant appears beside it, ready to answer or do the job.',
    );
    expect(await button(page, 'Create account').isDisabled()).toBe(true);
    expect(await button(page, 'Sign in').isDisabled()).toBe(true);
    await releaseHeld(page);
    await expect.poll(() => button(page, 'Sign in').isEnabled()).toBe(true);
    await screenshot(page, 'welcome-start');
    await page.context().close();
  });

  it('start, waiting, done: the browser sign-in ends on the first name, with "Start using it" focused', async () => {
    const { page, errors } = await open(shell());
    await expect.poll(() => button(page, 'Create account').isEnabled()).toBe(true);
    await button(page, 'Create account').click();
    await expect.poll(() => title(page)).toBe('Finish in your browser.');
    expect(await stepText(page)).toBe('Create your account there, then this window updates by itself.');
    expect(await page.getByText('Waiting for you').count()).toBe(1);
    expect(await callsOf(page, 'account_sign_in')).toEqual([{ create: true }]);
    await screenshot(page, 'welcome-waiting');

    // The core announces the account before the command answers.
    await emit(page, 'account-changed', ADA);
    await expect.poll(() => title(page)).toBe("You're in, Ada.");
    expect(await stepText(page)).toBe('Shake your mouse side to side, anywhere, to call your assistant.');
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Start using it');
    // Both permissions granted: no panel.
    expect(await page.getByRole('region', { name: 'Permissions' }).count()).toBe(0);
    await releaseHeld(page);
    await page.clock.runFor(100);
    expect(await title(page)).toBe("You're in, Ada.");
    await screenshot(page, 'welcome-done');

    // A sign-out elsewhere turns the window back to the start.
    await emit(page, 'account-changed', SIGNED_OUT);
    await expect.poll(() => title(page)).toBe('Shake. Ask.\nDone.');
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('greets without a name as "You\'re in." and shows the permissions still missing', async () => {
    const { page } = await open(
      shell({
        account_state: { value: { ...ADA, name: '' } },
        mac_permissions: { value: { accessibility: false, screen_recording: true } },
      }),
    );
    await expect.poll(() => title(page)).toBe("You're in.");
    const panel = page.getByRole('region', { name: 'Permissions' });
    await expect.poll(() => panel.count()).toBe(1);
    expect(await panel.getByText('Missing').count()).toBe(1);
    expect(await panel.getByText(/does not offer its XTEST extension/).count()).toBe(1);
    await screenshot(page, 'welcome-done-permissions');
    await page.context().close();
  });
});

describe('sign-in attempts', () => {
  it('Cancel shows the start at once and the cancelled attempt shows nothing', async () => {
    const { page } = await open(shell());
    await expect.poll(() => button(page, 'Sign in').isEnabled()).toBe(true);
    await button(page, 'Sign in').click();
    await expect.poll(() => stepText(page)).toBe('Sign in there, then this window updates by itself.');
    await button(page, 'Cancel').click();
    await expect.poll(() => title(page)).toBe('Shake. Ask.\nDone.');
    await expect.poll(() => calledCommands(page)).toContain('account_cancel_sign_in');
    await releaseHeld(page, { error: 'Sign-in was cancelled.' });
    await page.clock.runFor(100);
    expect(await page.getByRole('alert').count()).toBe(0);
    await page.context().close();
  });

  it('"Open page again" keeps waiting; the newer attempt decides, and its failure shows until the next try', async () => {
    const { page } = await open(shell());
    await expect.poll(() => button(page, 'Sign in').isEnabled()).toBe(true);
    await button(page, 'Sign in').click();
    await expect.poll(() => title(page)).toBe('Finish in your browser.');
    await button(page, 'Open page again').click();
    await expect.poll(() => callsOf(page, 'account_sign_in')).toEqual([{ create: false }, { create: false }]);
    await releaseHeld(page, { error: 'Sign-in was cancelled.' });
    await page.clock.runFor(100);
    expect(await title(page)).toBe('Finish in your browser.');

    await releaseHeld(page, { error: 'Sign-in took too long. Try again.' });
    await expect.poll(() => page.getByRole('alert').innerText()).toBe('Sign-in took too long. Try again.');
    expect(await title(page)).toBe('Shake. Ask.\nDone.');
    await screenshot(page, 'welcome-error');
    await button(page, 'Sign in').click();
    await expect.poll(() => page.getByRole('alert').count()).toBe(0);
    await page.context().close();
  });

  it('a browser that could not be opened ends the wait: the reason shows and both start buttons are back', async () => {
    const { page } = await open(shell());
    await expect.poll(() => button(page, 'Sign in').isEnabled()).toBe(true);
    await button(page, 'Sign in').click();
    await expect.poll(() => page.getByText('Waiting for you').count()).toBe(1);
    const sentence = 'Your browser could not be opened: no application is set up to open it (exit status 3).';
    await releaseHeld(page, { error: sentence });
    await expect.poll(() => page.getByRole('alert').innerText()).toBe(sentence);
    expect(await page.getByText('Waiting for you').count()).toBe(0);
    expect(await button(page, 'Sign in').isEnabled()).toBe(true);
    expect(await button(page, 'Create account').isEnabled()).toBe(true);
    await page.context().close();
  });
});

describe('a refusal in the browser', () => {
  it.each(['Sign-in was cancelled in the browser.', 'Sign-in was cancelled.'])(
    'the current attempt failing with "%s" shows it under the start buttons',
    async (sentence) => {
      const { page } = await open(shell());
      await expect.poll(() => button(page, 'Create account').isEnabled()).toBe(true);
      await button(page, 'Create account').click();
      await expect.poll(() => title(page)).toBe('Finish in your browser.');
      await releaseHeld(page, { error: sentence });
      await expect.poll(() => page.getByRole('alert').innerText()).toBe(sentence);
      expect(await title(page)).toBe('Shake. Ask.\nDone.');
      // Under the buttons, in the start step.
      const [buttons, alert] = await Promise.all([
        button(page, 'Sign in').boundingBox(),
        page.getByRole('alert').boundingBox(),
      ]);
      expect(alert!.y).toBeGreaterThan(buttons!.y + buttons!.height - 1);
      await page.context().close();
    },
  );

  it('a replaced attempt is told by its identity: its failure shows nothing, whatever it says', async () => {
    const { page } = await open(shell());
    await expect.poll(() => button(page, 'Sign in').isEnabled()).toBe(true);
    await button(page, 'Sign in').click();
    await expect.poll(() => title(page)).toBe('Finish in your browser.');
    await button(page, 'Open page again').click();
    await expect.poll(() => callsOf(page, 'account_sign_in')).toEqual([{ create: false }, { create: false }]);
    await releaseHeld(page, { error: 'Sign-in took too long. Try again.' });
    await page.clock.runFor(100);
    expect(await title(page)).toBe('Finish in your browser.');
    expect(await page.getByRole('alert').count()).toBe(0);
    await releaseHeld(page, { error: 'Sign-in was cancelled in the browser.' });
    await expect.poll(() => page.getByRole('alert').innerText()).toBe('Sign-in was cancelled in the browser.');
    await page.context().close();
  });
});

describe('closing', () => {
  it('Escape and the close button send welcome_close; a pending sign-in stays', async () => {
    const { page } = await open(shell());
    await expect.poll(() => button(page, 'Sign in').isEnabled()).toBe(true);
    await button(page, 'Sign in').click();
    await page.keyboard.press('Escape');
    await expect.poll(() => calledCommands(page)).toContain('welcome_close');
    expect(await title(page)).toBe('Finish in your browser.');
    await page.getByRole('button', { name: 'Close' }).click();
    await expect.poll(async () => (await calledCommands(page)).filter((c) => c === 'welcome_close')).toHaveLength(2);
    await page.context().close();
  });

  it('"Open settings" asks for the settings, then closes; a failure keeps the window', async () => {
    const { page } = await open(shell({ account_state: { value: ADA } }, ['show_settings']));
    await expect.poll(() => title(page)).toBe("You're in, Ada.");
    await button(page, 'Open settings').click();
    await expect.poll(() => calledCommands(page)).toContain('show_settings');
    await releaseHeld(page, { error: 'No settings.' });
    await page.clock.runFor(100);
    expect(await calledCommands(page)).not.toContain('welcome_close');
    await button(page, 'Open settings').click();
    await expect.poll(async () => (await calledCommands(page)).filter((c) => c === 'show_settings')).toHaveLength(2);
    await releaseHeld(page);
    await expect.poll(() => calledCommands(page)).toContain('welcome_close');
    await page.context().close();
  });
});

describe('the look', () => {
  it('stays dark in a light appearance', async () => {
    const { page } = await open(shell());
    await page.emulateMedia({ colorScheme: 'light' });
    const root = page.locator('#root > div');
    await expect.poll(() => root.evaluate((e) => getComputedStyle(e).backgroundColor)).toBe('rgb(6, 13, 21)');
    expect(await page.locator('h1').evaluate((e) => getComputedStyle(e).color)).toBe('oklch(0.97 0.006 250)');
    await page.context().close();
  });

  it.each([
    { reducedMotion: 'no-preference' as const, moving: true },
    { reducedMotion: 'reduce' as const, moving: false },
  ])('with reduced motion "$reducedMotion" the logo and rings move: $moving', async ({ reducedMotion, moving }) => {
    const { page } = await open(shell());
    await page.emulateMedia({ reducedMotion });
    await expect.poll(() => button(page, 'Sign in').isEnabled()).toBe(true);
    const running = () =>
      page.evaluate(() =>
        document.getAnimations().map((a) => (a as CSSAnimation).animationName.replace(/^_|_.*$/g, '')),
      );
    const names = await running();
    if (moving) {
      expect(names).toEqual(expect.arrayContaining(['shake', 'trail', 'answer', 'rise']));
    } else {
      expect(names).toEqual([]);
    }
    // The trail copies are never seen while nothing moves.
    const trailOpacity = await page.locator('img').evaluateAll((images) =>
      images.slice(0, 2).map((image) => Number(getComputedStyle(image).opacity)),
    );
    if (!moving) expect(trailOpacity).toEqual([0, 0]);
    await page.context().close();
  });
});
