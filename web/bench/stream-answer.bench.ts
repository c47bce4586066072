// A 100 KB answer streamed into the overlay in 1,000 chunks: how often the
// live reply is rendered, how long the page's frames take, and how much
// main-thread time the whole stream costs. Run: npm run bench (after a build).
import { it } from 'vitest';
import { launchChromium } from '../tests/page/support/browser';
import { openOverlay } from '../tests/page/support/overlay';
import { serveDist } from '../tests/page/support/server';

const CHUNKS = 1000;
// 98 characters; each chunk adds two more.
const CHUNK = 'Lorem **ipsum** dolor sit amet, `consectetur` adipiscing elit; sed do eiusmod tempor [x](https://e.com).\n';

/** One run: chunks delivered `gapMs` apart (0: each in its own task, back to back). */
async function run(gapMs: number) {
  const server = await serveDist();
  const browser = await launchChromium();
  try {
    const overlay = await openOverlay(browser, server.origin);
    const { page } = overlay;
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    await overlay.ask('Write a long answer');
    await overlay.page.waitForTimeout(200);
    const chunk = CHUNK.repeat(Math.ceil(100 / CHUNK.length)).slice(0, 98);
    const before = await cdp.send('Performance.getMetrics');
    const figures = await page.evaluate(
      async ({ chunks, chunk, gapMs }) => {
        const shell = (window as unknown as { __fakeShell: { emit(e: string, p: unknown): void } }).__fakeShell;
        const frames: number[] = [];
        let last = performance.now();
        let running = true;
        const tick = (now: number) => {
          frames.push(now - last);
          last = now;
          if (running) requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
        let renders = 0;
        const observer = new MutationObserver(() => renders++);
        observer.observe(document.querySelector('[class*="_responseArea_"]')!, { childList: true, subtree: true, characterData: true });
        const longTasks: number[] = [];
        const longObserver = new PerformanceObserver((list) => list.getEntries().forEach((e) => longTasks.push(e.duration)));
        longObserver.observe({ type: 'longtask', buffered: false });
        const start = performance.now();
        // 100 bytes a chunk; a paragraph ends every fifth chunk, as in a
        // real answer.
        for (let i = 0; i < chunks; i++) {
          shell.emit('ai-chunk', chunk + (i % 5 === 4 ? '\n\n' : ' \n'));
          if (gapMs > 0) await new Promise((r) => setTimeout(r, gapMs));
        }
        // Until the whole answer shows: most of its characters, and no more
        // coming over a tenth of a second (a burst is rendered over frames).
        const total = chunks * chunk.length;
        const shown = () => document.querySelector('[class*="_liveReply_"]')?.textContent?.length ?? 0;
        for (let before = -1; shown() < total * 0.7 || shown() !== before; ) {
          before = shown();
          await new Promise((r) => setTimeout(r, 100));
        }
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const elapsed = performance.now() - start;
        running = false;
        observer.disconnect();
        longObserver.disconnect();
        frames.shift();
        frames.sort((a, b) => a - b);
        return {
          elapsed,
          renders,
          frames: frames.length,
          frameMedian: frames[Math.floor(frames.length / 2)],
          frameP95: frames[Math.floor(frames.length * 0.95)],
          frameMax: frames[frames.length - 1],
          framesOver50: frames.filter((f) => f > 50).length,
          longTasks: longTasks.length,
          longestTask: Math.max(0, ...longTasks),
          textLength: document.querySelector('[class*="_liveReply_"]')?.textContent?.length ?? 0,
        };
      },
      { chunks: CHUNKS, chunk, gapMs },
    );
    const after = await cdp.send('Performance.getMetrics');
    const metric = (set: typeof before, name: string) => set.metrics.find((m) => m.name === name)?.value ?? 0;
    const mainThreadMs = (metric(after, 'TaskDuration') - metric(before, 'TaskDuration')) * 1000;
    const scriptMs = (metric(after, 'ScriptDuration') - metric(before, 'ScriptDuration')) * 1000;
    await overlay.close();
    return { ...figures, mainThreadMs, scriptMs };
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
      `[bench] chunks ${gapMs === 0 ? 'back to back' : `${gapMs} ms apart`}: stream ${round(f.elapsed)} ms, ` +
        `live reply rendered ${f.renders} times in ${f.frames} frames; frame median ${round(f.frameMedian)} ms, ` +
        `p95 ${round(f.frameP95)} ms, max ${round(f.frameMax)} ms, ${f.framesOver50} frames over 50 ms; ` +
        `${f.longTasks} long tasks (longest ${round(f.longestTask)} ms); main thread ${round(f.mainThreadMs)} ms ` +
        `(script ${round(f.scriptMs)} ms); ${f.textLength} characters shown`,
    );
  }
});
