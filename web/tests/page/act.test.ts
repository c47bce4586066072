// The Act-mode control bar and effects layer in headless Chromium against the
// fake shell: what the bar shows and sends in every phase, the first status
// from an event or from `control_state`, the layer's marks, halo, beam and end
// mark, and both windows under a reduced-motion preference.
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium, openPage, type ShellOptions } from './support/browser';
import { callsOf, calledCommands, emit, releaseHeld, screenshot } from './support/fake';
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

const KEYS = { play: 'Ctrl+Alt+Space', stop: 'Ctrl+Alt+Q', allow: 'Ctrl+Alt+Y', deny: 'Ctrl+Alt+N' };

const VIEW = {
  phase: 'running',
  agent: 'Tarvik',
  instruction: 'Rename the report to Q3',
  caption: '',
  note: '',
  question: null as null | { id: number; title: string; detail: string },
  keys: KEYS,
  origin: { x: 100, y: 80, width: 440, height: 380 },
  // A field the views do not read.
  actions: 3,
};

const QUESTION = { id: 7, title: 'Press Delete?', detail: 'Key: Delete\nin Files' };

async function open(
  label: 'controlbar' | 'hud',
  options: { hold?: string[]; state?: unknown; clock?: boolean; reduced?: boolean } = {},
): Promise<{ page: Page; errors: string[] }> {
  const answers: ShellOptions['answers'] = { control_state: { value: options.state ?? null } };
  for (const cmd of ['control_toggle', 'control_stop', 'control_begin', 'control_answer']) answers[cmd] = { value: null };
  const opened = await openPage(browser, server.origin, { label, answers, hold: options.hold }, { clock: options.clock });
  // The page's time then stands still until the test moves it.
  if (options.clock) await opened.page.clock.pauseAt((await opened.page.evaluate(() => Date.now())) + 1000);
  if (options.reduced) await opened.page.emulateMedia({ reducedMotion: 'reduce' });
  await opened.page.setViewportSize(label === 'hud' ? { width: 1280, height: 800 } : { width: 580, height: 300 });
  // Subscriptions first: every "control-state" sent after this reaches the view.
  const listens = label === 'hud' ? 3 : 1;
  await expect
    .poll(() => pageListeners(opened.page), { timeout: 10000 })
    .toBeGreaterThanOrEqual(listens);
  return opened;
}

function pageListeners(page: Page): Promise<number> {
  return page.evaluate(() => (window as unknown as { __fakeShell: { listeners: unknown[] } }).__fakeShell.listeners.length);
}

interface BarSnapshot {
  phase: string | null;
  title: string;
  line: string;
  tooltip: string | null;
  orb: string;
  buttons: string[];
  disabled: string[];
  lower: string | null;
}

function barSnapshot(page: Page): Promise<BarSnapshot | null> {
  return page.evaluate(() => {
    const bar = document.querySelector<HTMLElement>('.bar');
    if (!bar) return null;
    const text = (selector: string) => bar.querySelector<HTMLElement>(selector)?.innerText ?? '';
    const buttons = [...bar.querySelectorAll<HTMLButtonElement>('.barButtons button')];
    const orb = bar.querySelector('.orb');
    const dialog = bar.querySelector<HTMLElement>('[role="alertdialog"]');
    const hints = bar.querySelector<HTMLElement>('.hints');
    return {
      phase: bar.getAttribute('data-phase'),
      title: text('.barTitle'),
      line: text('.barLine'),
      tooltip: bar.querySelector('.barLine')?.getAttribute('title') ?? null,
      orb: orb?.querySelector('.dot') ? 'dot' : orb?.querySelector('svg') ? 'icon' : 'none',
      buttons: buttons.map((b) => b.innerText.trim()),
      disabled: buttons.filter((b) => b.disabled).map((b) => b.innerText.trim()),
      lower: dialog
        ? `${dialog.getAttribute('aria-labelledby')}: ${dialog.innerText.replace(/\s+/g, ' ').trim()}`
        : hints
          ? `hints: ${hints.innerText.replace(/\s+/g, ' ').trim()}`
          : null,
    };
  });
}

const START_BOX =
  "go-title: It will move the mouse and use the keyboard, and you can stop it any time. Cancel Start, don't ask again Start Ctrl+Alt+Space";
const QUESTION_BOX = 'question-title: Press Delete? Key: Delete in Files Deny Ctrl+Alt+N Allow Ctrl+Alt+Y Allow all';

describe('the control bar', () => {
  it('shows each phase as its table row says', async () => {
    const { page, errors } = await open('controlbar');
    // No task: the window stays empty.
    expect(await page.locator('#root').innerHTML()).toBe('');

    const rows: { view: Partial<typeof VIEW>; shows: Omit<BarSnapshot, 'tooltip'> }[] = [
      {
        // A question in "countdown" still shows the start box.
        view: { phase: 'countdown', caption: 'Opening Files', question: QUESTION },
        shows: { phase: 'countdown', title: 'Let Tarvik take over?', line: 'Rename the report to Q3', orb: 'icon', buttons: [], disabled: [], lower: START_BOX },
      },
      {
        view: { phase: 'running', agent: 'Claude Code' },
        shows: {
          phase: 'running',
          title: 'Claude Code is in control',
          line: 'Rename the report to Q3',
          orb: 'dot',
          buttons: ['Pause', 'Stop'],
          disabled: [],
          lower: 'hints: Ctrl+Alt+Space pause Ctrl+Alt+Q stop Move your mouse to take over',
        },
      },
      {
        view: { phase: 'running', caption: 'Clicking Rename' },
        shows: { phase: 'running', title: 'Tarvik is in control', line: 'Clicking Rename', orb: 'dot', buttons: ['Pause', 'Stop'], disabled: [], lower: 'hints: Ctrl+Alt+Space pause Ctrl+Alt+Q stop Move your mouse to take over' },
      },
      {
        view: { phase: 'paused', caption: 'Clicking Rename', note: 'You moved the mouse' },
        shows: { phase: 'paused', title: 'You moved the mouse', line: 'Press Play to carry on.', orb: 'dot', buttons: ['Play', 'Stop'], disabled: [], lower: 'hints: Ctrl+Alt+Space play Ctrl+Alt+Q stop Move your mouse to take over' },
      },
      {
        view: { phase: 'paused', keys: { ...KEYS, play: null } as unknown as typeof KEYS },
        shows: { phase: 'paused', title: 'Paused', line: 'Press Play to carry on.', orb: 'dot', buttons: ['Play', 'Stop'], disabled: [], lower: 'hints: play Ctrl+Alt+Q stop Move your mouse to take over' },
      },
      {
        view: { phase: 'asking', caption: 'Pressing Delete', question: QUESTION },
        shows: { phase: 'asking', title: 'Needs your OK', line: 'Pressing Delete', orb: 'dot', buttons: ['Pause', 'Stop'], disabled: ['Pause'], lower: QUESTION_BOX },
      },
      {
        // A question without detail shows no detail block.
        view: { phase: 'asking', question: { ...QUESTION, detail: '' } },
        shows: { phase: 'asking', title: 'Needs your OK', line: 'Rename the report to Q3', orb: 'dot', buttons: ['Pause', 'Stop'], disabled: ['Pause'], lower: 'question-title: Press Delete? Deny Ctrl+Alt+N Allow Ctrl+Alt+Y Allow all' },
      },
      {
        view: { phase: 'done', caption: 'Renamed it' },
        shows: { phase: 'done', title: 'Done', line: 'Renamed it', orb: 'icon', buttons: [], disabled: [], lower: null },
      },
      {
        view: { phase: 'failed', note: 'The model gave up' },
        shows: { phase: 'failed', title: 'Something went wrong', line: 'Rename the report to Q3', orb: 'icon', buttons: [], disabled: [], lower: null },
      },
      {
        view: { phase: 'stopped' },
        shows: { phase: 'stopped', title: 'Stopped', line: 'Rename the report to Q3', orb: 'dot', buttons: [], disabled: [], lower: null },
      },
      {
        view: { phase: 'running', caption: 'Thinking' },
        shows: { phase: 'running', title: 'Tarvik is in control', line: 'Thinking', orb: 'dot', buttons: ['Pause', 'Stop'], disabled: [], lower: 'hints: Ctrl+Alt+Space pause Ctrl+Alt+Q stop Move your mouse to take over' },
      },
      {
        // "Thinking" belongs to a running task: an ended one shows the instruction.
        view: { phase: 'done', caption: 'Thinking' },
        shows: { phase: 'done', title: 'Done', line: 'Rename the report to Q3', orb: 'icon', buttons: [], disabled: [], lower: null },
      },
      {
        view: { phase: 'failed', caption: 'Thinking' },
        shows: { phase: 'failed', title: 'Something went wrong', line: 'Rename the report to Q3', orb: 'icon', buttons: [], disabled: [], lower: null },
      },
      {
        view: { phase: 'stopped', caption: 'Thinking' },
        shows: { phase: 'stopped', title: 'Stopped', line: 'Rename the report to Q3', orb: 'dot', buttons: [], disabled: [], lower: null },
      },
      {
        view: { phase: 'stopped', note: 'Time is up', question: QUESTION },
        shows: { phase: 'stopped', title: 'Time is up', line: 'Rename the report to Q3', orb: 'dot', buttons: [], disabled: [], lower: QUESTION_BOX },
      },
    ];
    for (const { view, shows } of rows) {
      await emit(page, 'control-state', { ...VIEW, ...view }, 'controlbar');
      await expect.poll(() => barSnapshot(page)).toEqual({ ...shows, tooltip: 'Rename the report to Q3' });
      await screenshot(page, `controlbar-${view.phase}`);
    }
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('a new caption replaces the old line: a new element, on a ground the glass cannot show through', async () => {
    const { page } = await open('controlbar');
    await emit(page, 'control-state', { ...VIEW, caption: 'Opening Files' }, 'controlbar');
    await expect.poll(() => page.locator('.barLine').innerText()).toBe('Opening Files');
    await page.evaluate(() => ((window as unknown as { __old: Element | null }).__old = document.querySelector('.barLine')));
    await emit(page, 'control-state', { ...VIEW, caption: 'Clicking Rename' }, 'controlbar');
    await expect.poll(() => page.locator('.barLine').innerText()).toBe('Clicking Rename');
    const { replaced, oldAttached, lines, ground } = await page.evaluate(() => {
      const old = (window as unknown as { __old: Element }).__old;
      const line = document.querySelector('.barLine')!;
      return {
        replaced: line !== old,
        oldAttached: old.isConnected,
        lines: document.querySelectorAll('.barLine').length,
        ground: getComputedStyle(document.querySelector('.barText')!).backgroundColor,
      };
    });
    expect({ replaced, oldAttached, lines }).toEqual({ replaced: true, oldAttached: false, lines: 1 });
    // Fully opaque: no "/ alpha" part, or an alpha of 1.
    expect(ground).toMatch(/^(?:oklch|rgb)\((?![^)]*\/\s*0?\.\d)[^)]*\)$/);
    await page.context().close();
  });

  it('sends one command per press, never awaited, and changes only on the next status', async () => {
    const { page, errors } = await open('controlbar', { state: { ...VIEW, phase: 'countdown' } });
    await expect.poll(() => barSnapshot(page).then((s) => s?.phase)).toBe('countdown');
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('button', { name: "Start, don't ask again" }).click();
    await page.getByRole('button', { name: 'Start Ctrl+Alt+Space' }).click();
    expect(await page.getByRole('button', { name: "Start, don't ask again" }).getAttribute('title')).toBe(
      'Go ahead without asking about risky steps such as terminals, Delete or system shortcuts. Its own questions to you are still asked.',
    );
    // The bar waits for the core: still the start question.
    expect((await barSnapshot(page))?.phase).toBe('countdown');

    await emit(page, 'control-state', { ...VIEW, phase: 'asking', question: QUESTION });
    await page.getByRole('button', { name: 'Deny' }).click();
    await page.getByRole('button', { name: 'Allow', exact: false }).first().click();
    await page.getByRole('button', { name: 'Allow all' }).click();
    await page.getByRole('button', { name: 'Stop' }).click();
    await page.getByRole('button', { name: 'Stop' }).click();
    await emit(page, 'control-state', { ...VIEW, phase: 'running' });
    await page.getByRole('button', { name: 'Pause' }).click();

    await expect
      .poll(() => calledCommands(page))
      .toEqual([
        'control_state',
        'control_stop',
        'control_begin',
        'control_begin',
        'control_answer',
        'control_answer',
        'control_answer',
        'control_stop',
        'control_stop',
        'control_toggle',
      ]);
    expect(await callsOf(page, 'control_begin')).toEqual([{ all: true }, { all: false }]);
    expect(await callsOf(page, 'control_answer')).toEqual([
      { id: 7, allow: false },
      { id: 7, allow: true },
      { id: 7, allow: true, rest: true },
    ]);
    expect(await callsOf(page, 'control_toggle')).toEqual([{}]);
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('takes the status of an event that comes before the control_state answer, and the answer when none came', async () => {
    const { page, errors } = await open('controlbar', { hold: ['control_state'] });
    await emit(page, 'control-state', { ...VIEW, phase: 'paused' });
    await expect.poll(() => barSnapshot(page).then((s) => s?.phase)).toBe('paused');
    await releaseHeld(page, { value: { ...VIEW, phase: 'countdown' } });
    // Let the late answer arrive; it changes nothing.
    await page.waitForTimeout(100);
    expect((await barSnapshot(page))?.phase).toBe('paused');
    await page.context().close();

    const second = await open('controlbar', { state: { ...VIEW, phase: 'asking', question: QUESTION } });
    await expect.poll(() => barSnapshot(second.page).then((s) => s?.lower)).toBe(QUESTION_BOX);
    await second.page.context().close();

    // A failed call is only written to the console; events still come.
    const third = await openPage(browser, server.origin, { label: 'controlbar', answers: { control_state: { error: 'No.' } } });
    await expect.poll(() => third.errors).toEqual(['[useControlView] control_state failed: No.']);
    await emit(third.page, 'control-state', { ...VIEW, phase: 'done' });
    await expect.poll(() => barSnapshot(third.page).then((s) => s?.title)).toBe('Done');
    expect(errors).toEqual([]);
    await third.page.context().close();
  });

  it('animates in and out, and stands still under reduced motion', async () => {
    const { page } = await open('controlbar', { state: VIEW });
    const animations = () =>
      page.evaluate(() => document.getAnimations().map((a) => (a as CSSAnimation).animationName).sort());
    await expect.poll(animations).toEqual(['barIn', 'pulse']);
    await emit(page, 'control-state', { ...VIEW, phase: 'stopped' });
    await expect.poll(animations).toEqual(['barOut']);
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await emit(page, 'control-state', { ...VIEW, phase: 'asking', question: QUESTION });
    await expect.poll(() => barSnapshot(page).then((s) => s?.phase)).toBe('asking');
    expect(await animations()).toEqual([]);
    await page.context().close();
  });
});

interface HudSnapshot {
  phase: string | null;
  runs: number;
  sweep: boolean;
  corners: number;
  halo: string | null;
  tag: { text: string; flip: string | null } | null;
  verdict: string | null;
  beam: boolean;
  marks: string[];
}

function hudSnapshot(page: Page): Promise<HudSnapshot | null> {
  return page.evaluate(() => {
    const hud = document.querySelector<HTMLElement>('.hud');
    if (!hud) return null;
    const tag = hud.querySelector<HTMLElement>('.tag');
    const halo = hud.querySelector<HTMLElement>('.halo');
    const path = hud.querySelector('.verdict path');
    return {
      phase: hud.getAttribute('data-phase'),
      runs: hud.querySelectorAll('.edge .run').length,
      sweep: hud.querySelector('.sweep') !== null,
      corners: hud.querySelectorAll('.corners .corner').length,
      halo: halo ? halo.style.transform : null,
      tag: tag ? { text: tag.innerText, flip: tag.getAttribute('data-flip') } : null,
      verdict: path ? path.getAttribute('d') : null,
      beam: hud.querySelector('.beam') !== null,
      marks: [...hud.querySelectorAll<HTMLElement>('.fx')].map((m) => `${m.className}@${m.style.left},${m.style.top}`),
    };
  });
}

describe('the effects layer', () => {
  it('draws by phase: travelling light, sweep, halo and tag, end mark', async () => {
    const { page, errors } = await open('hud');
    expect(await page.locator('#root').innerHTML()).toBe('');
    await emit(page, 'control-state', { ...VIEW, phase: 'countdown', caption: 'Looking' });
    // A view but no pointer: frame, light and brackets only.
    await expect.poll(() => hudSnapshot(page)).toEqual({
      phase: 'countdown',
      runs: 4,
      sweep: false,
      corners: 4,
      halo: null,
      tag: null,
      verdict: null,
      beam: false,
      marks: [],
    });
    // At the start each bar of the light waits off its edge for its turn.
    const onScreen = await page.evaluate(() => {
      const runs = document.getAnimations().filter((a) => {
        const target = (a.effect as KeyframeEffect | null)?.target;
        return target instanceof Element && target.classList.contains('run');
      });
      for (const run of runs) {
        run.pause();
        run.currentTime = 0;
      }
      const shown = runs.map((run) => {
        const box = ((run.effect as KeyframeEffect).target as Element).getBoundingClientRect();
        return box.right > 0 && box.left < innerWidth && box.bottom > 0 && box.top < innerHeight;
      });
      for (const run of runs) run.play();
      return shown;
    });
    expect(onScreen).toEqual([false, false, false, false]);
    // The page is 1280 wide: at 960 the tag stays right, past it it flips.
    await emit(page, 'control-pointer', { x: 960, y: 300.5 });
    await expect.poll(() => hudSnapshot(page).then((s) => s?.halo)).toBe('translate(960px, 300.5px)');
    // No caption tag in "countdown".
    expect((await hudSnapshot(page))?.tag).toBeNull();
    expect((await hudSnapshot(page))?.beam).toBe(true);

    await emit(page, 'control-state', { ...VIEW, phase: 'running', caption: 'Looking' });
    await expect.poll(() => hudSnapshot(page).then((s) => s?.tag)).toEqual({ text: 'Looking', flip: 'false' });
    expect((await hudSnapshot(page))?.sweep).toBe(true);
    await emit(page, 'control-pointer', { x: 960.5, y: 300 });
    await expect.poll(() => hudSnapshot(page).then((s) => s?.tag?.flip)).toBe('true');
    await screenshot(page, 'hud-running');

    await emit(page, 'control-state', { ...VIEW, phase: 'paused', caption: 'Looking' });
    await expect.poll(() => hudSnapshot(page).then((s) => s?.phase)).toBe('paused');
    const paused = await hudSnapshot(page);
    expect([paused?.runs, paused?.sweep, paused?.tag?.text]).toEqual([0, false, 'Looking']);
    expect(
      await page.evaluate(() => [...document.querySelectorAll('.ringOuter, .ringInner')].map((r) => getComputedStyle(r).animationPlayState)),
    ).toEqual(['paused', 'paused']);
    // Back to "running": the light travels and the sweep runs once more.
    await emit(page, 'control-state', { ...VIEW, phase: 'running' });
    await expect.poll(() => hudSnapshot(page).then((s) => [s?.runs, s?.sweep, s?.tag])).toEqual([4, true, null]);

    await emit(page, 'control-state', { ...VIEW, phase: 'done' });
    await expect.poll(() => hudSnapshot(page).then((s) => s?.verdict)).toBe('M23 37l9 9 18-20');
    expect((await hudSnapshot(page))?.halo).toBeNull();
    await emit(page, 'control-state', { ...VIEW, phase: 'failed' });
    await expect.poll(() => hudSnapshot(page).then((s) => s?.verdict)).toBe('M26 26l20 20M46 26L26 46');
    await emit(page, 'control-state', { ...VIEW, phase: 'stopped' });
    await expect.poll(() => hudSnapshot(page).then((s) => s?.phase)).toBe('stopped');
    expect((await hudSnapshot(page))?.verdict).toBeNull();
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('flies the beam out once from the overlay, and back when the task ends', async () => {
    const { page } = await open('hud', { state: VIEW });
    const beam = () =>
      page.evaluate(() =>
        document
          .querySelector('.beam')!
          .getAnimations()
          .map((a) => {
            const timing = a.effect!.getTiming();
            const frames = (a.effect as KeyframeEffect).getKeyframes();
            return {
              duration: timing.duration,
              delay: timing.delay,
              from: [frames[0].left, frames[0].top, frames[0].width, Number(frames[0].opacity)],
              to: [frames[2].left, frames[2].top, frames[2].width, Number(frames[2].opacity)],
            };
          }),
      );
    await emit(page, 'control-pointer', { x: 500, y: 400 });
    await expect.poll(() => page.locator('.beam').count()).toBe(1);
    const out = { duration: 760, delay: 0, from: ['100px', '80px', '440px', 0.85], to: ['493px', '393px', '14px', 0] };
    expect(await beam()).toEqual([out]);
    // Later pointers and non-final phases start nothing new.
    await emit(page, 'control-pointer', { x: 600, y: 450 });
    await emit(page, 'control-state', { ...VIEW, phase: 'paused' });
    await expect.poll(() => hudSnapshot(page).then((s) => s?.halo)).toBe('translate(600px, 450px)');
    expect(await beam()).toEqual([out]);

    await emit(page, 'control-state', { ...VIEW, phase: 'done' });
    const back = { duration: 520, delay: 620, from: ['593px', '443px', '14px', 0], to: ['100px', '80px', '440px', 0.85] };
    await expect.poll(beam).toEqual([back]);
    await page.context().close();

    // Already stopped when the first pointer comes: only the way back, after 80 ms.
    const late = await open('hud', { state: { ...VIEW, phase: 'stopped' } });
    await expect.poll(() => hudSnapshot(late.page).then((s) => s?.phase)).toBe('stopped');
    await emit(late.page, 'control-pointer', { x: 10, y: 20 });
    await expect
      .poll(() => late.page.evaluate(() => document.querySelector('.beam')?.getAnimations().map((a) => a.effect!.getTiming().delay)))
      .toEqual([80]);
    await late.page.context().close();
  });

  it('keeps at most nine marks, each for 900 ms, removed only by its own timer', async () => {
    const { page, errors } = await open('hud', { state: VIEW, clock: true });
    await expect.poll(() => hudSnapshot(page).then((s) => s?.phase)).toBe('running');
    const kinds = ['aim', 'click', 'scroll', 'type', 'key', 'aim', 'click', 'scroll', 'type', 'key'];
    const count = () => hudSnapshot(page).then((s) => s?.marks.length);
    // One mark every 50 ms of page time, from 0 to 400 ms.
    for (let i = 0; i < 9; i++) {
      await emit(page, 'control-effect', { kind: kinds[i], x: i * 10, y: 5.5 });
      await expect.poll(count).toBe(i + 1);
      await page.clock.runFor(50);
    }
    // The tenth, at 450 ms, pushes out the oldest at once.
    await emit(page, 'control-effect', { kind: 'key', x: 90, y: 5.5 });
    await expect
      .poll(() => hudSnapshot(page).then((s) => s?.marks))
      .toEqual(kinds.slice(1).map((kind, i) => `fx fx-${kind}@${(i + 1) * 10}px,5.5px`));
    // At 900 ms the first mark's timer finds its mark gone and removes
    // nothing else; at 950 ms the second mark goes.
    await page.clock.runFor(450);
    expect(await count()).toBe(9);
    await page.clock.runFor(50);
    await expect.poll(count).toBe(8);
    await page.clock.runFor(400);
    await expect.poll(() => hudSnapshot(page).then((s) => s?.marks)).toEqual([]);
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('under reduced motion draws only still shapes: no beam, sweep, light, click or scroll', async () => {
    const { page, errors } = await open('hud', { state: VIEW, reduced: true });
    await emit(page, 'control-pointer', { x: 200, y: 200 });
    for (const kind of ['click', 'scroll', 'aim', 'type']) await emit(page, 'control-effect', { kind, x: 200, y: 200 });
    await expect
      .poll(() => hudSnapshot(page).then((s) => s?.marks))
      .toEqual(['fx fx-aim@200px,200px', 'fx fx-type@200px,200px']);
    const shown = await hudSnapshot(page);
    expect([shown?.runs, shown?.sweep, shown?.beam, shown?.corners, shown?.halo]).toEqual([0, false, false, 4, 'translate(200px, 200px)']);
    const still = () =>
      page.evaluate(() => ({
        animations: document.getAnimations().length,
        edge: getComputedStyle(document.querySelector('.edge')!).opacity,
        corners: getComputedStyle(document.querySelector('.corners')!).opacity,
      }));
    expect(await still()).toEqual({ animations: 0, edge: '1', corners: '1' });

    await emit(page, 'control-state', { ...VIEW, phase: 'done' });
    await expect.poll(() => hudSnapshot(page).then((s) => s?.verdict)).toBe('M23 37l9 9 18-20');
    expect(await still()).toEqual({ animations: 0, edge: '0.4', corners: '1' });
    expect(await page.locator('.verdict path').evaluate((p) => getComputedStyle(p).strokeDashoffset)).toBe('0px');
    await emit(page, 'control-state', { ...VIEW, phase: 'failed' });
    await expect.poll(still).toEqual({ animations: 0, edge: '1', corners: '1' });
    await emit(page, 'control-state', { ...VIEW, phase: 'stopped' });
    await expect.poll(still).toEqual({ animations: 0, edge: '0.4', corners: '1' });
    expect(errors).toEqual([]);
    await page.context().close();
  });
});
