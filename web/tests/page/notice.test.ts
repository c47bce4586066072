// The start-up notice in a real browser engine against the fake shell: its
// texts, Dismiss, both appearances and reduced motion.
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { launchChromium, openPage } from './support/browser';
import { calledCommands, screenshot } from './support/fake';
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

it.each([
  { colorScheme: 'dark' as const, panel: 'oklch(0.205 0.014 250)', text: 'oklch(0.95 0.006 250)' },
  { colorScheme: 'light' as const, panel: 'oklch(0.992 0.002 250)', text: 'oklch(0.23 0.02 250)' },
])('reads "Tarvik is running" in the $colorScheme appearance, and Dismiss sends notice_close', async ({ colorScheme, panel, text }) => {
  // notice_close fails here: the card says nothing, the core closes it later.
  const { page, errors } = await openPage(browser, server.origin, { label: 'toast' });
  await page.setViewportSize({ width: 360, height: 104 });
  await page.emulateMedia({ colorScheme });
  const card = page.getByRole('status');
  await expect.poll(() => card.innerText()).toBe('Tarvik is running\nShake your mouse to open it.');
  expect(await card.evaluate((e) => [getComputedStyle(e).backgroundColor, getComputedStyle(e).color])).toEqual([panel, text]);
    await page.getByRole('button', { name: 'Dismiss' }).click();
  await expect.poll(() => calledCommands(page)).toEqual(['notice_problem', 'notice_close']);
  await expect.poll(() => errors).toEqual(['[ToastView] notice_close failed: Command notice_close not found']);
  expect(await card.count()).toBe(1);
  await page.context().close();
});

it('enters without sliding under reduced motion', async () => {
  const { page } = await openPage(browser, server.origin, { label: 'toast' }, { clock: true });
  await page.emulateMedia({ reducedMotion: 'reduce' });
  expect(await page.getByRole('status').evaluate((e) => getComputedStyle(e).animationName)).toBe('none');
  await page.setViewportSize({ width: 360, height: 104 });
  await screenshot(page, 'toast');
  await page.emulateMedia({ reducedMotion: 'no-preference' });
  expect(await page.getByRole('status').evaluate((e) => getComputedStyle(e).animationName)).not.toBe('none');
  await page.context().close();
});
