// The built page in a real browser engine, under the shell's content
// security policy, with a fake shell bridge: each window label gets its view,
// commands and events travel both ways, and the theme follows the system
// appearance.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium, openPage, postedMessages } from './support/browser';
import { DIST, distFiles, serveDist, type PageServer } from './support/server';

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

describe('the build', () => {
  it('is one page with one module script and one style sheet, nothing inline, views in chunks of their own, and fonts', () => {
    const html = readFileSync(join(DIST, 'index.html'), 'utf8');
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    expect(scripts).toHaveLength(1);
    const [, scriptAttributes, scriptBody] = scripts[0];
    expect(scriptBody.trim()).toBe('');
    expect(scriptAttributes).toMatch(/type="module"/);
    expect(scriptAttributes).toMatch(/\bcrossorigin\b/);
    expect(scriptAttributes).toMatch(/src="\/assets\/index-[\w-]{8}\.js"/);
    const sheets = [...html.matchAll(/<link\b[^>]*rel="stylesheet"[^>]*>/g)];
    expect(sheets).toHaveLength(1);
    expect(sheets[0][0]).toMatch(/\bcrossorigin\b/);
    expect(sheets[0][0]).toMatch(/href="\/assets\/index-[\w-]{8}\.css"/);
    expect(html).not.toMatch(/<style\b|\sstyle=|\son\w+=/i);
    expect(html).toMatch(/<html lang="en">/);
    expect(html).toMatch(/<title>Tarvik<\/title>/);
    expect(html).toMatch(/<div id="root"><\/div>/);

    const files = distFiles();
    for (const file of files.filter((name) => name !== 'index.html')) {
      expect(file).toMatch(/^assets\/[\w.-]+-[\w-]{8}\.(js|css|woff2|woff)$/);
    }
    // Every view is a script of its own, and so are the styles of the views
    // that have any.
    for (const view of ['Overlay', 'SettingsView', 'WelcomeView', 'HudView', 'ControlBarView', 'ToastView']) {
      expect(files.filter((f) => f.startsWith(`assets/${view}-`) && f.endsWith('.js'))).toHaveLength(1);
    }
    for (const view of ['Overlay', 'SettingsView', 'WelcomeView', 'ToastView']) {
      expect(files.filter((f) => f.startsWith(`assets/${view}-`) && f.endsWith('.css'))).toHaveLength(1);
    }

    // Fonts under 4 KiB live in the page's style sheet; every other reference
    // is a file of the build.
    const css = readFileSync(join(DIST, files.find((f) => /^assets\/index-[\w-]{8}\.css$/.test(f))!), 'utf8');
    const references = [...css.matchAll(/url\(([^)]*)\)/g)].map((m) => m[1].replace(/^["']|["']$/g, ''));
    const inline = references.filter((r) => r.startsWith('data:'));
    expect(inline.length).toBeGreaterThan(0);
    for (const data of inline) {
      expect(data).toMatch(/^data:font\/woff2?;base64,/);
      expect(Buffer.from(data.split(',')[1], 'base64').length).toBeLessThan(4096);
    }
    for (const reference of references.filter((r) => !r.startsWith('data:'))) {
      expect(files).toContain(reference.replace(/^\//, ''));
    }
  });
});

describe('the page', () => {
  it.each([
    {
      name: 'the welcome window shows its view',
      shell: { label: 'welcome', answers: { account_state: { value: { signed_in: false, email: '', name: '', server: true } } } },
      probe: 'h1',
      text: 'Shake. Ask.\nDone.',
      weight: 600,
    },
    { name: 'a page without the shell hooks shows the overlay', shell: undefined, probe: '[class*="_appChip_"]', text: 'Tarvik', weight: 400 },
  ])('$name, in its web font and within the policy', async ({ shell, probe, text, weight }) => {
    const { page, errors, violations } = await openPage(browser, server.origin, shell);
    await expect.poll(() => page.locator(probe).innerText()).toBe(text);
    const titleFont = await page.evaluate(async (probe) => {
      await document.fonts.ready;
      const title = document.querySelector(probe)!;
      const style = getComputedStyle(title);
      const loaded = [...document.fonts].filter((face) => face.status === 'loaded');
      return {
        family: style.fontFamily,
        loaded: loaded.map((face) => `${face.family.replace(/"/g, '')} ${face.weight}`),
      };
    }, probe);
    expect(titleFont.family).toMatch(/^"?Space Grotesk"?,/);
    expect(titleFont.loaded).toContain(`Space Grotesk ${weight}`);
    expect(await violations()).toEqual([]);
    // Without the shell the overlay's commands fail; it says so in the console only.
    expect(errors.filter((line) => !line.includes('This page is not connected to Tarvik.'))).toEqual([]);
    await page.context().close();
  });

  it.each([
    { label: 'overlay', own: ['Overlay'] },
    { label: 'settings', own: ['SettingsView'] },
    { label: 'welcome', own: ['WelcomeView'] },
    { label: 'controlbar', own: ['ControlBarView'] },
    { label: 'toast', own: ['ToastView'] },
    { label: 'main', own: [] },
  ])('the window "$label" fetches the code and styles of its own view only', async ({ label, own }) => {
    const context = await browser.newContext();
    const page = await context.newPage();
    const fetched: string[] = [];
    page.on('request', (request) => fetched.push(new URL(request.url()).pathname));
    await page.addInitScript(`window.__TARVIK__ = { label: ${JSON.stringify(label)}, post() {} };`);
    await page.goto(`${server.origin}/index.html`, { waitUntil: 'networkidle' });
    const views = ['Overlay', 'SettingsView', 'WelcomeView', 'HudView', 'ControlBarView', 'ToastView'];
    const viewFiles = fetched.filter((path) => views.some((view) => path.startsWith(`/assets/${view}-`)));
    const named = [...new Set(viewFiles.map((path) => path.replace(/^\/assets\/|-[\w-]{8}\.(js|css)$/g, '')))];
    expect(named).toEqual(own);
    if (own.length > 0) expect(viewFiles.some((path) => path.endsWith('.js'))).toBe(true);
    await context.close();
  });

  it('stays empty in the window "main": no view, no command, no subscription', async () => {
    const { page, errors } = await openPage(browser, server.origin, { label: 'main' });
    // The script has run once the bridge has defined its receiver.
    await page.waitForFunction(() => typeof window.__TARVIK_RECEIVE__ === 'function');
    expect(await page.evaluate(() => document.getElementById('root')!.childNodes.length)).toBe(0);
    expect(await postedMessages(page)).toEqual([]);
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it("round-trips commands: a drag region's presses reach the shell and its error answer comes back", async () => {
    const { page, errors } = await openPage(browser, server.origin, {
      label: 'welcome',
      answers: {
        account_state: { value: { signed_in: false, email: '', name: '', server: true } },
        'plugin:window|start_dragging': { value: null },
        'plugin:window|internal_toggle_maximize': { error: 'This window cannot be maximised.' },
      },
    });
    const panel = page.locator('[data-drag-region]');
    await panel.dblclick();
    await expect.poll(() => errors).toEqual([
      '[drag] plugin:window|internal_toggle_maximize failed: This window cannot be maximised.',
    ]);
    const windowCalls = (await postedMessages(page)).filter((m) => m.cmd.startsWith('plugin:window|'));
    expect(windowCalls.map(({ cmd, args }) => ({ cmd, args }))).toEqual([
      { cmd: 'plugin:window|start_dragging', args: { label: 'welcome' } },
      { cmd: 'plugin:window|internal_toggle_maximize', args: { label: 'welcome' } },
    ]);
    await page.context().close();
  });

  it("delivers events to a view's subscription, also those addressed to another window", async () => {
    const { page, errors } = await openPage(browser, server.origin, {
      label: 'controlbar',
      answers: { control_state: { value: null } },
    });
    await expect
      .poll(async () => (await postedMessages(page)).map((m) => m.cmd))
      .toContain('plugin:event|listen');
    const panel = page.locator('.bar');
    // The view's orb is drawn in the phase colour.
    const hue = () => page.locator('.orb').evaluate((element) => getComputedStyle(element).color);
    const emit = (payload: unknown, to: string) =>
      page.evaluate(
        ([payload, to]) => (window as unknown as { __fakeShell: { emit(...a: unknown[]): void } }).__fakeShell.emit('control-state', payload, to),
        [payload, to] as const,
      );
    expect(await panel.count()).toBe(0);

    await emit({ phase: 'done' }, 'controlbar');
    await expect.poll(() => panel.getAttribute('data-phase')).toBe('done');
    expect(await hue()).toBe('oklch(0.82 0.17 152)');

    await emit({ phase: 'stopped' }, 'hud');
    await expect.poll(() => panel.getAttribute('data-phase')).toBe('stopped');
    expect(await hue()).toBe('oklch(0.72 0.18 25)');
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('follows the system appearance at once, without a reload', async () => {
    const { page } = await openPage(browser, server.origin, { label: 'toast' });
    await page.evaluate(() => ((window as unknown as { loadedOnce: boolean }).loadedOnce = true));
    const colours = () =>
      page.getByRole('status').evaluate((panel) => {
        const style = getComputedStyle(panel);
        const probe = document.createElement('span');
        probe.style.color = 'var(--accent)';
        panel.append(probe);
        const accent = getComputedStyle(probe).color;
        probe.remove();
        return [style.backgroundColor, style.color, accent];
      });
    await page.emulateMedia({ colorScheme: 'light' });
    expect(await colours()).toEqual(['oklch(0.992 0.002 250)', 'oklch(0.23 0.02 250)', 'oklch(0.5 0.11 220)']);
    await page.emulateMedia({ colorScheme: 'dark' });
    expect(await colours()).toEqual(['oklch(0.205 0.014 250)', 'oklch(0.95 0.006 250)', 'oklch(0.82 0.125 205)']);
    expect(await page.evaluate(() => (window as unknown as { loadedOnce?: boolean }).loadedOnce)).toBe(true);
    await page.context().close();
  });
});
