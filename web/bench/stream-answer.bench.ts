// A 100 KB answer streamed into the overlay in 1,000 chunks, in headless
// Chromium beside the WebKitGTK bench (bench/probe/stream_probe.cpp, whose
// answer this is): the page's frames, how much main-thread time the stream
// costs, and the time from the last chunk to the whole answer shown. The
// chunks are sent from outside the page, back to back or 2 ms apart, each
// without waiting for the page, as the core sends them; the answer counts as
// shown when the reply's text ends with its closing sentence.
// Run: npm run bench (after a build).
import { it } from 'vitest';
import { launchChromium } from '../tests/page/support/browser';
import { openOverlay } from '../tests/page/support/overlay';
import { serveDist } from '../tests/page/support/server';

const CHUNKS = 1000;
const CLOSING = 'That is the whole answer.';

// The answer of tests/support/long_answer.h, byte for byte.
function section(n: number): string {
  return (
    `## Part ${n}\n\nA paragraph with **bold**, *emphasis*, \`inline code\` and a [link](https://example.invalid/${n}).\n` +
    `It goes on for a while so that the reply wraps over several lines in the overlay.\n\n` +
    `- first point of part ${n}\n- second point, with \`code\`\n- third point\n\n` +
    `| Key | Value | Note |\n|-----|-------|------|\n| a${n} | 1 | one |\n| b${n} | 2 | two |\n\n` +
    `\`\`\`python\ndef part_${n}(values):\n    return sorted(v * ${n} for v in values if v)\n\`\`\`\n\n`
  );
}

function longAnswer(size: number): string {
  let text = '# An answer\n\n';
  const ending = `\n\n${CLOSING}\n`;
  for (let n = 1; ; n++) {
    const next = section(n);
    if (text.length + next.length + ending.length + 40 > size) break;
    text += next;
  }
  let padding = '';
  while (text.length + padding.length + ending.length < size) padding += 'Some closing words that fill the answer up to its length. ';
  padding = padding.slice(0, size - text.length - ending.length);
  if (padding !== '') padding = `${padding.slice(0, -1)}.`;
  return text + padding + ending;
}

const wallNow = () => performance.timeOrigin + performance.now();
const sleep = (ms: number) => new Promise((done) => setTimeout(done, Math.max(0, ms)));

interface Monitor {
  frames: number[];
  shownAt: number;
  characters: number;
  running: boolean;
}

/** One run: chunks sent `gapMs` apart (0: back to back). */
async function run(gapMs: number) {
  const server = await serveDist();
  const browser = await launchChromium();
  try {
    const overlay = await openOverlay(browser, server.origin);
    const { page } = overlay;
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    await overlay.ask('Write a long answer');
    await page.waitForTimeout(200);
    const answer = longAnswer(CHUNKS * 100);
    // Every frame's time (the page's wall clock), and when the answer shows.
    await page.evaluate((closing) => {
      const area = document.querySelector('[class*="_responseArea_"]')!;
      const monitor: Monitor = { frames: [], shownAt: 0, characters: 0, running: true };
      (window as unknown as { __streamBench: Monitor }).__streamBench = monitor;
      const tick = (now: number) => {
        const at = performance.timeOrigin + now;
        monitor.frames.push(at);
        if (!monitor.shownAt) {
          const turns = area.querySelectorAll('[class*="_assistantTurn_"]');
          const last = turns[turns.length - 1];
          const end = last?.querySelector('[class*="_markdown_"]')?.lastElementChild;
          if (end && end.textContent!.trimEnd().endsWith(closing)) {
            monitor.shownAt = at;
            monitor.characters = last.textContent!.length;
          }
        }
        if (monitor.running) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    }, CLOSING);
    const before = await cdp.send('Performance.getMetrics');
    const first = wallNow();
    const sent: Promise<unknown>[] = [];
    for (let i = 0; i < CHUNKS; i++) {
      const piece = answer.slice(i * 100, (i + 1) * 100);
      sent.push(cdp.send('Runtime.evaluate', { expression: `window.__fakeShell.emit('ai-chunk', ${JSON.stringify(piece)})` }));
      if (gapMs > 0) await sleep(first + (i + 1) * gapMs - wallNow());
    }
    const last = wallNow();
    sent.push(cdp.send('Runtime.evaluate', { expression: "window.__fakeShell.emit('ai-done', null)" }));
    await Promise.all(sent);
    await page.waitForFunction(() => (window as unknown as { __streamBench: Monitor }).__streamBench.shownAt > 0, null, {
      timeout: 120000,
    });
    await page.waitForTimeout(500);
    const after = await cdp.send('Performance.getMetrics');
    const shown = await page.evaluate(() => {
      const monitor = (window as unknown as { __streamBench: Monitor }).__streamBench;
      monitor.running = false;
      const turns = document.querySelectorAll('[class*="_assistantTurn_"]');
      return { ...monitor, settled: turns[turns.length - 1]?.textContent?.length ?? 0 };
    });
    // The frames of the stream: from the first chunk to the answer shown.
    const intervals: number[] = [];
    for (let i = 1; i < shown.frames.length; i++)
      if (shown.frames[i] > first && shown.frames[i - 1] < shown.shownAt) intervals.push(shown.frames[i] - shown.frames[i - 1]);
    intervals.sort((a, b) => a - b);
    const metric = (set: typeof before, name: string) => set.metrics.find((m) => m.name === name)?.value ?? 0;
    await overlay.close();
    return {
      sentMs: last - first,
      frames: intervals.length,
      longest: intervals[intervals.length - 1] ?? 0,
      over50: intervals.filter((f) => f > 50).length,
      p95: intervals[Math.min(intervals.length - 1, Math.floor(intervals.length * 0.95))] ?? 0,
      median: intervals[Math.floor(intervals.length / 2)] ?? 0,
      shownAfterLast: shown.shownAt - last,
      mainThreadMs: (metric(after, 'TaskDuration') - metric(before, 'TaskDuration')) * 1000,
      scriptMs: (metric(after, 'ScriptDuration') - metric(before, 'ScriptDuration')) * 1000,
      characters: shown.characters,
      settled: shown.settled,
    };
  } finally {
    await browser.close();
    await server.close();
  }
}

it('streams a 100 KB answer in 1,000 chunks', async () => {
  for (const gapMs of [0, 2]) {
    const f = await run(gapMs);
    const round = (n: number) => Math.round(n * 10) / 10;
    console.log(
      `[bench] chunks ${gapMs === 0 ? 'back to back' : `${gapMs} ms apart`}: sent in ${round(f.sentMs)} ms; ` +
        `${f.frames} frames: longest ${round(f.longest)} ms, ${f.over50} over 50 ms, p95 ${round(f.p95)} ms, ` +
        `median ${round(f.median)} ms; whole answer shown ${round(f.shownAfterLast)} ms after the last chunk ` +
        `(${f.characters} characters, ${f.settled} once settled); main thread ${round(f.mainThreadMs)} ms ` +
        `(script ${round(f.scriptMs)} ms)`,
    );
  }
});
