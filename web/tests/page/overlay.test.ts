// The overlay view in headless Chromium against the fake shell: the store's
// answers to the core's events, the exact arguments of every road a question
// can take, approvals with their countdown on the page clock, history keys,
// unsafe Markdown, and voice input from Chromium's fake microphone.
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium } from './support/browser';
import { CONTEXT, openOverlay, type OverlayPage, type Snapshot } from './support/overlay';
import { serveDist, type PageServer } from './support/server';
import {setAnswer} from './support/fake';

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

/** Lets queued deliveries, renders and one animation frame pass. */
async function flush(overlay: OverlayPage) {
  await overlay.page.evaluate(
    () => new Promise<void>((done) => setTimeout(() => requestAnimationFrame(() => setTimeout(done, 0)), 0)),
  );
}

const squash = (text: string | null) => (text === null ? null : text.replace(/\s+/g, ' ').trim());

type Step =
  | ['emit', string, unknown?]
  | ['ask', string]
  | ['act'];

const NO_QUICK = { ...CONTEXT, quick_actions: [] };

// A reply of some 20 KB that ends with a sentence of its own.
const LONG_REPLY = `${Array.from({ length: 60 }, (_, i) => `## Part ${i}\n\nText with **bold** and a [link](https://e.com/${i}).\n\n- a\n- b\n\n| k | v |\n|---|---|\n| ${i} | x |\n\n`).join('')}The end.`;

/** How many replies show whole. */
const wholeReplies = () =>
  [...document.querySelectorAll('[class*="_assistantTurn_"]')].filter((turn) => turn.textContent?.trimEnd().endsWith('The end.')).length;

/** Notes every node of every reply body, and from now on every node added to a reply body. */
const markReplyNodes = () => {
  const page = window as unknown as { __replyNodes: Node[]; __added: number };
  page.__replyNodes = [...document.querySelectorAll('[class*="_markdown_"]')].flatMap((body) => [...body.childNodes]);
  page.__added = 0;
  new MutationObserver((records) =>
    records.forEach((record) => {
      if ((record.target as Element).closest?.('[class*="_markdown_"]')) page.__added += record.addedNodes.length;
    }),
  ).observe(document.querySelector('[class*="_responseArea_"]')!, { childList: true, subtree: true });
};

/** What shows in the middle of the reply list: a reply, or the history panel over it. */
const onTopOfReplies = () => {
  const box = document.querySelector('[class*="_responseArea_"]')!.getBoundingClientRect();
  const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
  return top?.closest('[class*="_historyLayer_"]') ? 'history' : top?.closest('[class*="_assistantTurn_"]') ? 'reply' : String(top?.className);
};

/** Whether the reply bodies hold the very nodes noted, and how many were added since. */
const sameReplyNodes = () => {
  const page = window as unknown as { __replyNodes: Node[]; __added: number };
  const now = [...document.querySelectorAll('[class*="_markdown_"]')].flatMap((body) => [...body.childNodes]);
  return { kept: now.length === page.__replyNodes.length && now.every((node, i) => node === page.__replyNodes[i]), added: page.__added };
};

describe('events drive the overlay', () => {
  it.each<{ name: string; steps: Step[]; expected: Partial<Snapshot> & { app?: string; height?: number; quick?: boolean } }>([
    {
      name: 'a shake on an idle overlay, then a context with quick actions',
      steps: [['emit', 'shake-detected', { x: 1, y: 2, gen: 1 }], ['emit', 'context-ready', CONTEXT]],
      expected: { status: 'idle', mode: 'chip', app: 'Mail', quick: true, height: 190 },
    },
    {
      name: 'a context whose quick actions are null',
      steps: [['emit', 'shake-detected'], ['emit', 'context-ready', { ...CONTEXT, quick_actions: null }]],
      expected: { status: 'idle', mode: 'ask', quick: false, height: 152 },
    },
    {
      name: 'a context without quick actions',
      steps: [['emit', 'context-ready', { content_type: 'unknown' }]],
      expected: { status: 'idle', mode: 'ask', app: 'Tarvik', height: 152 },
    },
    {
      name: 'a streamed answer, still streaming',
      steps: [['emit', 'context-ready', NO_QUICK], ['ask', 'Hi'], ['emit', 'ai-chunk', 'Hello '], ['emit', 'ai-chunk', '**world**']],
      expected: { status: 'streaming', mode: 'ask', bubbles: ['Hi'], replies: [], live: 'Hello world', actions: false, height: 460 },
    },
    {
      name: 'a streamed answer, finished',
      steps: [['ask', 'Hi'], ['emit', 'ai-chunk', 'Hello '], ['emit', 'ai-chunk', 'world'], ['emit', 'ai-done']],
      expected: { status: 'done', bubbles: ['Hi'], replies: ['Hello world'], live: null, actions: true },
    },
    {
      name: 'a shake after a finished exchange keeps it, drops the context, and the next context leaves the mode',
      steps: [
        ['emit', 'context-ready', NO_QUICK],
        ['ask', 'Hi'],
        ['emit', 'ai-chunk', 'Hello'],
        ['emit', 'ai-done'],
        ['emit', 'shake-detected'],
      ],
      expected: { status: 'done', mode: 'ask', app: 'Tarvik', bubbles: ['Hi'], replies: ['Hello'] },
    },
    {
      name: '… and the next context arrives',
      steps: [
        ['emit', 'context-ready', NO_QUICK],
        ['ask', 'Hi'],
        ['emit', 'ai-chunk', 'Hello'],
        ['emit', 'ai-done'],
        ['emit', 'shake-detected'],
        ['emit', 'context-ready', { ...CONTEXT, app_context: { app_name: 'Editor' } }],
      ],
      expected: { status: 'done', mode: 'ask', app: 'Editor', quick: false, replies: ['Hello'] },
    },
    {
      name: 'an error while streaming keeps the text and says the error under it',
      steps: [['ask', 'Hi'], ['emit', 'ai-chunk', 'Part'], ['emit', 'ai-error', 'The model went away.']],
      expected: { status: 'error', live: 'Part', error: 'Error: The model went away.', replies: [], actions: false },
    },
    {
      name: 'an error with nothing streamed shows under the question',
      steps: [['ask', 'Hi'], ['emit', 'ai-error', 'The model\'s reply could not be read.']],
      expected: { status: 'error', bubbles: ['Hi'], live: null, error: "Error: The model's reply could not be read." },
    },
    {
      name: 'the next question takes the error away',
      steps: [['ask', 'Hi'], ['emit', 'ai-error', 'Gone.'], ['ask', 'Again']],
      expected: { status: 'thinking', bubbles: ['Hi', 'Again'], error: null },
    },
    {
      name: 'ai-done with nothing streamed adds no message',
      steps: [['ask', 'Hi'], ['emit', 'ai-done']],
      expected: { status: 'done', bubbles: ['Hi'], replies: [], actions: false },
    },
    {
      name: 'a shake on a done overlay that holds nothing starts afresh',
      steps: [['emit', 'ai-done'], ['emit', 'shake-detected']],
      expected: { status: 'idle', mode: 'chip', height: 152 },
    },
    {
      name: 'a cleared preamble empties the live reply and thinks again',
      steps: [['ask', 'Hi'], ['emit', 'ai-chunk', 'Let me look'], ['emit', 'agent-clear-preamble']],
      expected: { status: 'thinking', live: null, bubbles: ['Hi'] },
    },
    {
      name: 'two agent placeholders, a status of another mode ignored',
      steps: [
        ['act'],
        ['ask', 'Tidy up'],
        ['emit', 'agent-status', { mode: 'agent', model: 'm1' }],
        ['emit', 'agent-status', { mode: 'agent', model: 'm1' }],
        ['emit', 'agent-status', { mode: 'plan', model: 'm1' }],
      ],
      expected: { mode: 'act', status: 'thinking', tool: 'agent mode · m1', toolTrailing: '2 steps' },
    },
    {
      name: 'a tool call, an unknown result ignored, then its own result',
      steps: [
        ['act'],
        ['ask', 'Read it'],
        ['emit', 'tool-calling', { call_id: 'c1', name: 'read_file', args: { path: '/home/me/notes/a.txt' }, risk: 'safe' }],
        ['emit', 'tool-result', { call_id: 'nobody', success: false, result: null, duration_ms: 5 }],
        ['emit', 'tool-result', { call_id: 'c1', success: true, result: { text: 'x' }, duration_ms: 120 }],
      ],
      expected: { mode: 'act', status: 'thinking', tool: 'Reading …/notes/a.txt', toolTrailing: '120ms' },
    },
  ])('$name', async ({ steps, expected }) => {
    const overlay = await openOverlay(browser, server.origin);
    for (const step of steps) {
      if (step[0] === 'emit') await overlay.emit(step[1], step[2] ?? null);
      else if (step[0] === 'ask') await overlay.ask(step[1]);
      else await overlay.page.getByRole('button', { name: 'Act' }).click();
      await flush(overlay);
    }
    const { app, height, quick, ...shown } = expected;
    await expect
      .poll(async () => {
        const snap = await overlay.snapshot();
        return { ...snap, live: squash(snap.live), replies: snap.replies.map(squash) };
      })
      .toMatchObject(shown);
    if (app !== undefined) {
      expect(await overlay.page.locator('[class*="_appChip_"]').innerText()).toBe(app);
    }
    if (quick !== undefined) {
      expect(await overlay.page.getByRole('button', { name: 'Summarise' }).count()).toBe(quick ? 1 : 0);
    }
    if (height !== undefined) await expect.poll(async () => (await overlay.heights()).at(-1)).toBe(height);
    expect(overlay.errors).toEqual([]);
    await overlay.close();
  });

  it('asks for the height again on every shake, even an unchanged one', async () => {
    const overlay = await openOverlay(browser, server.origin);
    await expect.poll(() => overlay.heights()).toEqual([152]);
    await overlay.emit('shake-detected');
    await expect.poll(() => overlay.heights()).toEqual([152, 152]);
    await overlay.close();
  });
});

describe('a question takes its road with exactly these arguments', () => {
  it('to the built-in assistant: screenshot, history, preview; without the screenshot when it is off', async () => {
    const overlay = await openOverlay(browser, server.origin);
    await overlay.emit('context-ready', CONTEXT);
    await flush(overlay);
    await overlay.ask('  What is this?  ');
    await expect.poll(() => overlay.argsOf('stream_query')).toEqual([
      {
        prompt: 'What is this?',
        query: 'What is this?',
        model: 'llama3.2',
        images: ['SHOT'],
        conversationHistory: [],
        contentType: 'text',
        contextPreview: 'Meet at 5 on Friday',
      },
    ]);
    await overlay.emit('ai-chunk', 'It is a meeting.');
    await overlay.emit('ai-done');
    await flush(overlay);
    await overlay.page.getByRole('button', { name: 'Screenshot on' }).click();
    await overlay.ask('When?');
    await expect.poll(async () => (await overlay.argsOf('stream_query')).length).toBe(2);
    expect((await overlay.argsOf('stream_query'))[1]).toStrictEqual({
      prompt: 'When?',
      query: 'When?',
      model: 'llama3.2',
      conversationHistory: [
        { role: 'user', content: 'What is this?' },
        { role: 'assistant', content: 'It is a meeting.' },
      ],
      contentType: 'text',
      contextPreview: 'Meet at 5 on Friday',
    });
    await overlay.close();
  });

  it('a quick action is asked at once', async () => {
    const overlay = await openOverlay(browser, server.origin);
    await overlay.emit('context-ready', CONTEXT);
    await overlay.page.getByRole('button', { name: 'Summarise' }).click();
    await expect.poll(async () => (await overlay.argsOf('stream_query')).map((a) => a.prompt)).toEqual(['Summarise this']);
    await overlay.close();
  });

  it('to an outside agent: new session and new context follow the conversation and the shake', async () => {
    const overlay = await openOverlay(browser, server.origin, { settings: { agent: 'codex' } });
    const input = overlay.page.getByRole('textbox', { name: 'Message' });
    await expect(input.getAttribute('placeholder')).resolves.toBe('Ask Codex');
    expect(await overlay.page.getByTitle('Codex answers').innerText()).toBe('Codex');
    await overlay.emit('context-ready', NO_QUICK);
    await flush(overlay);
    const flags = async () => (await overlay.argsOf('external_query')).map((a) => [a.newSession, a.newContext]);
    const answer = async () => {
      await overlay.emit('ai-chunk', 'Done.');
      await overlay.emit('ai-done');
      await flush(overlay);
    };

    await overlay.ask('First');
    await expect.poll(flags).toEqual([[true, true]]);
    expect((await overlay.argsOf('external_query'))[0]).toStrictEqual({
      prompt: 'First',
      newSession: true,
      newContext: true,
      selectedText: 'Meet at 5 on Friday',
      screenshotB64: 'SHOT',
      windowTitle: 'Inbox — Mail',
      appContext: CONTEXT.app_context,
      contentType: 'text',
    });
    await answer();
    await overlay.ask('Second');
    await expect.poll(flags).toEqual([[true, true], [false, false]]);
    await answer();
    await overlay.emit('shake-detected');
    await overlay.emit('context-ready', NO_QUICK);
    await flush(overlay);
    await overlay.ask('Third');
    await expect.poll(flags).toEqual([[true, true], [false, false], [false, true]]);
    await answer();
    await overlay.page.getByRole('button', { name: 'New chat' }).click();
    await expect.poll(() => overlay.argsOf('cancel_agent')).toEqual([{ discard: true }]);
    await overlay.ask('Fourth');
    await expect.poll(async () => (await flags()).at(-1)).toEqual([true, true]);
    await overlay.close();
  });

  it('Act with an outside agent goes to the Act-mode task; Stop sends both stops', async () => {
    const overlay = await openOverlay(browser, server.origin, { settings: { agent: 'codex' } });
    await overlay.emit('context-ready', NO_QUICK);
    await flush(overlay);
    await overlay.page.getByRole('button', { name: 'Act' }).click();
    expect(await overlay.page.getByRole('textbox', { name: 'Message' }).getAttribute('placeholder')).toBe(
      'Tell Codex what to do on screen',
    );
    await overlay.ask('Archive it');
    await expect.poll(() => overlay.argsOf('control_start')).toEqual([
      {
        task: {
          prompt: 'Archive it',
          history: [],
          selectedText: 'Meet at 5 on Friday',
          windowTitle: 'Inbox — Mail',
          appContext: CONTEXT.app_context,
          contentType: 'text',
        },
      },
    ]);
    expect(await overlay.argsOf('external_query')).toEqual([]);
    await overlay.page.getByRole('button', { name: 'Stop' }).click();
    await expect.poll(async () => (await overlay.commands()).slice(-2)).toEqual([
      { id: expect.any(Number), cmd: 'cancel_agent', args: { discard: false } },
      { id: expect.any(Number), cmd: 'control_stop', args: {} },
    ]);
    await overlay.close();
  });

  it("the core's refusal shows as an error line under the question, with no actions", async () => {
    const overlay = await openOverlay(browser, server.origin, {
      answers: { stream_query: { error: 'Asking a model is not available in this build yet.' } },
    });
    await overlay.ask('Hello?');
    await expect
      .poll(async () => (await overlay.snapshot()).error)
      .toBe('Error: Asking a model is not available in this build yet.');
    const snap = await overlay.snapshot();
    expect(snap).toMatchObject({ status: 'error', bubbles: ['Hello?'], actions: false });
    expect(overlay.errors).toEqual(['[Overlay] Query failed: Asking a model is not available in this build yet.']);
    await overlay.close();
  });

  it.each([
    { name: 'a configured model that differs only in case stays', configured: 'LLAMA3.2', listed: ['llama3.2'], sent: 'LLAMA3.2' },
    { name: 'a configured model missing from the list gives way', configured: 'gone', listed: ['a', 'b'], sent: 'a' },
    { name: 'no model and no list stays empty', configured: '', listed: [], sent: '' },
  ])('model choice: $name', async ({ configured, listed, sent }) => {
    const overlay = await openOverlay(browser, server.origin, {
      settings: { default_model: configured },
      answers: { list_models: { value: listed } },
    });
    await overlay.ask('Hi');
    await expect.poll(async () => (await overlay.argsOf('stream_query')).map((a) => a.model)).toEqual([sent]);
    await overlay.close();
  });
});

describe('the desktop access banner', () => {
  const banner = (overlay: OverlayPage) => overlay.page.getByRole('alert');

  it('shows what the desktop does not allow as soon as the overlay mounts, once in its life', async () => {
    // The core's start-up event came before this page listened: the page asks.
    const overlay = await openOverlay(browser, server.origin, {
      answers: { mac_permissions: { value: { accessibility: false, screen_recording: false } } },
    });
    await expect.poll(() => banner(overlay).count()).toBe(1);
    const text = squash(await banner(overlay).innerText());
    expect(text).toContain('Desktop access needed');
    expect(text).toContain('does not offer its XTEST extension');
    expect(text).toContain('may not read the screen');
    expect(text).toContain('quit Tarvik from its tray icon and start it again.');
    expect(text).not.toMatch(/System Settings|Privacy|relaunch/);
    await overlay.page.getByRole('button', { name: 'Dismiss' }).click();
    expect(await banner(overlay).count()).toBe(0);
    await overlay.emit('macos-accessibility-needed', '');
    await flush(overlay);
    expect(await banner(overlay).count()).toBe(0);
    await overlay.close();
  });

  it('names only what is missing, and shows nothing when the desktop allows both', async () => {
    const missing = await openOverlay(browser, server.origin, {
      answers: { mac_permissions: { value: { accessibility: true, screen_recording: false } } },
    });
    await expect.poll(() => banner(missing).count()).toBe(1);
    expect(squash(await banner(missing).innerText())).not.toContain('XTEST');
    await missing.close();

    const allowed = await openOverlay(browser, server.origin);
    await allowed.emit('macos-accessibility-needed', '');
    await flush(allowed);
    expect(await banner(allowed).count()).toBe(0);
    expect(allowed.errors).toEqual([]);
    await allowed.close();
  });
});

describe('the captured context', () => {
  const ENTITY_CONTEXT = {
    ...NO_QUICK,
    selected_text: `${'x'.repeat(95)}\n`,
    app_context: { app_name: 'Files', browser_url: null, file_path: '/home/me/notes' },
    entity: {
      type: 'file_path',
      value: '/home/me/notes/plan.txt',
      actions: [
        { label: 'Open', tool: 'open_url', args: { url: 'https://example.com/plan' } },
        { label: 'Read', tool: 'read_file', args: { path: '/home/me/notes/plan.txt' } },
      ],
    },
  };

  it('shows the chips and banners, and runs entity actions; read-file waits while an answer is prepared', async () => {
    const overlay = await openOverlay(browser, server.origin);
    await overlay.emit('context-ready', ENTITY_CONTEXT);
    await expect.poll(() => overlay.page.getByText('2 lines').count()).toBe(1);
    // The context block shows above the conversation once a question is asked.
    await overlay.ask('What is this?');
    expect(await overlay.page.getByText('/home/me/notes', { exact: true }).isVisible()).toBe(true);
    const selection = overlay.page.getByTitle('Click to expand');
    expect(await selection.innerText()).toBe(`${'x'.repeat(90)}…`);
    await selection.click();
    expect(await overlay.page.getByTitle('Click to collapse').getAttribute('aria-expanded')).toBe('true');

    expect(await overlay.page.getByRole('button', { name: 'Read', exact: true }).isDisabled()).toBe(true);
    await overlay.page.getByRole('button', { name: 'Open', exact: true }).click();
    await expect
      .poll(async () => (await overlay.commands('plugin:shell|open')).map((m) => m.args))
      .toEqual([{ path: 'https://example.com/plan' }]);
    await overlay.emit('ai-done');
    await overlay.page.getByRole('button', { name: 'Read', exact: true }).click();
    await expect.poll(() => overlay.argsOf('agent_query')).toEqual([
      { prompt: 'Read the file at path: /home/me/notes/plan.txt', selectedText: null, screenshotB64: null, contentType: 'unknown' },
    ]);
    await overlay.close();
  });
});

describe("the built-in assistant's tools", () => {
  it('a Read turn shows its question as the user\'s message and its tools on the tool line', async () => {
    const overlay = await openOverlay(browser, server.origin);
    await overlay.emit('context-ready', {
      ...NO_QUICK,
      entity: { type: 'file_path', value: '/home/me/plan.txt', actions: [{ label: 'Read', tool: 'read_file', args: { path: '/home/me/plan.txt' } }] },
    });
    // The entity card shows with the conversation.
    await overlay.ask('What is this?');
    await overlay.emit('ai-chunk', 'A path.');
    await overlay.emit('ai-done');
    await overlay.page.getByRole('button', { name: 'Read', exact: true }).click();
    await expect.poll(() => overlay.argsOf('agent_query')).toEqual([
      { prompt: 'Read the file at path: /home/me/plan.txt', selectedText: null, screenshotB64: null, contentType: 'unknown' },
    ]);
    await expect.poll(async () => (await overlay.snapshot()).bubbles).toEqual(['What is this?', 'Read the file at path: /home/me/plan.txt']);
    expect((await overlay.snapshot()).status).toBe('thinking');
    await overlay.emit('agent-status', { mode: 'agent', model: 'm1' });
    await overlay.emit('tool-calling', { call_id: 'r1', name: 'read_file', args: { path: '/home/me/plan.txt' }, risk: 'safe' });
    await overlay.emit('tool-result', { call_id: 'r1', success: true, result: { text: 'x' }, duration_ms: 12 });
    await overlay.emit('tool-calling', { call_id: 'w1', name: 'write_file', args: { path: '/home/me/out.txt' }, risk: 'review' });
    await expect.poll(() => overlay.snapshot()).toMatchObject({ mode: 'ask', tool: 'Writing …/me/out.txt', toolTrailing: '3 steps' });
    await overlay.emit('ai-chunk', 'It says x.');
    await overlay.emit('ai-done');
    await expect.poll(() => overlay.snapshot()).toMatchObject({
      status: 'done',
      bubbles: ['What is this?', 'Read the file at path: /home/me/plan.txt'],
      replies: ['A path.', 'It says x.'],
      tool: 'Writing …/me/out.txt',
    });
    await overlay.close();
  });

  it('a built-in question that reports tools shows the tool line in ask mode too', async () => {
    const overlay = await openOverlay(browser, server.origin);
    await overlay.emit('context-ready', NO_QUICK);
    await overlay.ask('Click Save in my editor');
    await overlay.emit('tool-calling', { call_id: 'k1', name: 'click_at', args: { x: 10, y: 20 }, risk: 'review' });
    await expect.poll(() => overlay.snapshot()).toMatchObject({ mode: 'ask', tool: 'Clicking (10, 20)' });
    await overlay.close();
  });
});

describe('the reply actions', () => {
  it('Insert sends the text to paste once, Copy copies the reply, Report sends it raw', async () => {
    const overlay = await openOverlay(browser, server.origin, { hold: ['insert_text'] });
    await overlay.page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
    await overlay.ask('Draft it');
    await overlay.emit('ai-chunk', "Here's a draft:\n\n```draft\n**Hi** Sam\n```\n\nWant changes?");
    await overlay.emit('ai-done');
    const insert = overlay.page.getByRole('button', { name: 'Insert' });
    await insert.click();
    await expect.poll(() => overlay.page.getByRole('button', { name: 'Inserting…' }).isDisabled()).toBe(true);
    await overlay.page.getByRole('button', { name: 'Inserting…' }).click({ force: true });
    await overlay.release('insert_text');
    await expect.poll(() => insert.isEnabled()).toBe(true);
    expect(await overlay.argsOf('insert_text')).toEqual([{ text: 'Hi Sam' }]);

    await overlay.page.getByRole('button', { name: 'Copy' }).click();
    await expect.poll(() => overlay.page.getByRole('button', { name: 'Copied' }).count()).toBe(1);
    expect(await overlay.page.evaluate(() => navigator.clipboard.readText())).toBe(
      "Here's a draft:\n\n```draft\n**Hi** Sam\n```\n\nWant changes?",
    );
    await overlay.page.getByRole('button', { name: 'Report this reply' }).click();
    await expect.poll(() => overlay.argsOf('report_reply')).toEqual([
      { text: "Here's a draft:\n\n```draft\n**Hi** Sam\n```\n\nWant changes?" },
    ]);
    // The draft shows as a quotation, not as code.
    expect(await overlay.page.locator('[class*="_markdown_"] blockquote').innerText()).toBe('Hi Sam');
    await overlay.close();
  });
});

describe('the approval card', () => {
  const REQUEST = {
    call_id: 'call-7',
    tool: 'run_command',
    args: { program: 'git', args: ['commit', '-m', 'fix it'], cwd: '/repo' },
    description: 'Run a command in /repo.',
    risk_level: 'high',
  };

  it("lists the arguments in the call's order, as the core sends it", async () => {
    const overlay = await openOverlay(browser, server.origin);
    // The payload's object comes sorted; the order comes beside it.
    await overlay.emit('approval-required', {
      call_id: 'call-8',
      tool: 'write_file',
      args: { append: false, content: 'hello', path: '/home/me/a.txt' },
      arg_order: ['path', 'content', 'append'],
      description: 'Write a file.',
      risk_level: 'medium',
    });
    const card = overlay.page.getByRole('alertdialog', { name: 'Permission needed' });
    await expect.poll(() => card.locator('pre').innerText()).toBe('path: /home/me/a.txt\ncontent: hello\nappend: false');
    await overlay.close();
  });

  it('opens with Deny focused, so Enter denies at once', async () => {
    const overlay = await openOverlay(browser, server.origin);
    await overlay.emit('approval-required', REQUEST);
    const card = overlay.page.getByRole('alertdialog', { name: 'Permission needed' });
    await expect.poll(() => card.count()).toBe(1);
    expect(await card.locator('pre').innerText()).toBe('git commit -m "fix it"\ncwd: /repo');
    await expect.poll(() => overlay.page.evaluate(() => document.activeElement?.textContent)).toBe('Deny');
    await overlay.page.keyboard.press('Enter');
    await expect.poll(() => overlay.argsOf('reject_tool_call')).toEqual([{ callId: 'call-7' }]);
    expect(await card.count()).toBe(0);
    expect(await overlay.argsOf('approve_tool_call')).toEqual([]);
    await overlay.close();
  });

  it('Allow answers once and the card is gone before the core answers', async () => {
    const overlay = await openOverlay(browser, server.origin, { hold: ['approve_tool_call'] });
    await overlay.emit('approval-required', REQUEST);
    await overlay.page.getByRole('button', { name: 'Allow' }).click();
    expect(await overlay.page.getByRole('alertdialog').count()).toBe(0);
    expect(await overlay.argsOf('approve_tool_call')).toEqual([{ callId: 'call-7' }]);
    await overlay.close();
  });

  it('denies by itself 30 s after it opened', async () => {
    const overlay = await openOverlay(browser, server.origin, { clock: true });
    await overlay.emit('approval-required', REQUEST);
    await overlay.page.clock.runFor(50);
    const countdown = overlay.page.getByText(/^Denies in \d+s$/);
    expect(await countdown.innerText()).toBe('Denies in 30s');
    await overlay.page.clock.runFor(29_000);
    expect(await countdown.innerText()).toBe('Denies in 1s');
    expect(await overlay.argsOf('reject_tool_call')).toEqual([]);
    await overlay.page.clock.runFor(1_000);
    await overlay.page.clock.runFor(20);
    expect(await overlay.argsOf('reject_tool_call')).toEqual([{ callId: 'call-7' }]);
    expect(await overlay.page.getByRole('alertdialog').count()).toBe(0);
    await overlay.close();
  });

  it('a request that follows one the core gave up on gets its own card and its full 30 s', async () => {
    const overlay = await openOverlay(browser, server.origin, { clock: true });
    await overlay.emit('approval-required', REQUEST);
    // The core started its wait before the card opened, so it gives up first:
    // the call is refused and the model asks again at once.
    await overlay.page.clock.runFor(29_900);
    await overlay.emit('tool-result', { call_id: 'call-7', name: 'run_command', success: false, result: { error: 'Rejected' }, duration_ms: 0 });
    await overlay.emit('approval-required', { ...REQUEST, call_id: 'call-8', description: 'Run it again.' });
    await overlay.page.clock.runFor(50);
    const card = overlay.page.getByRole('alertdialog', { name: 'Permission needed' });
    const countdown = overlay.page.getByText(/^Denies in \d+s$/);
    expect(await card.getByText('Run it again.').count()).toBe(1);
    expect(await countdown.innerText()).toBe('Denies in 30s');
    // Well past the first card's end, the second is still counting and unanswered.
    await overlay.page.clock.runFor(29_000);
    expect(await countdown.innerText()).toBe('Denies in 1s');
    expect(await overlay.argsOf('reject_tool_call')).toEqual([]);
    await overlay.page.clock.runFor(1_000);
    await overlay.page.clock.runFor(20);
    // Only the second is denied by the page: the core had already ended the first.
    expect(await overlay.argsOf('reject_tool_call')).toEqual([{ callId: 'call-8' }]);
    expect(await card.count()).toBe(0);
    await overlay.close();
  });

  it('goes when the turn that asked has ended, and then answers nothing', async () => {
    const overlay = await openOverlay(browser, server.origin, { clock: true });
    await overlay.emit('approval-required', REQUEST);
    await overlay.page.clock.runFor(50);
    const card = overlay.page.getByRole('alertdialog', { name: 'Permission needed' });
    await expect.poll(() => card.count()).toBe(1);
    // Another question's end leaves this card alone.
    await overlay.emit('approval-lapsed', { call_id: 'call-6' });
    await overlay.page.clock.runFor(50);
    expect(await card.count()).toBe(1);
    await overlay.emit('approval-lapsed', { call_id: 'call-7' });
    await overlay.page.clock.runFor(50);
    await expect.poll(() => card.count()).toBe(0);
    // Its countdown never answers for it.
    await overlay.page.clock.runFor(31_000);
    expect(await overlay.argsOf('reject_tool_call')).toEqual([]);
    expect(await overlay.argsOf('approve_tool_call')).toEqual([]);
    await overlay.close();
  });
});

describe('the history panel', () => {
  const entry = (n: number, extra: Record<string, unknown> = {}) => ({
    id: `id-${n}`,
    timestamp: `2026-03-0${n}T10:0${n}:00Z`,
    content_type: 'text',
    context_preview: '',
    query: `Question ${n}`,
    response: `Answer ${n}`,
    tool_calls: [],
    ...extra,
  });
  const FIVE = [1, 2, 3, 4, 5].map((n) => entry(n));

  const selectedQuery = (overlay: OverlayPage) =>
    overlay.page.locator('[class*="_historyEntryActive_"] [class*="_historyQuery_"]').innerText();

  it('opens with Control+H; arrows wrap, Delete keeps the place, Enter opens the entry', async () => {
    const overlay = await openOverlay(browser, server.origin, { answers: { get_history: { value: FIVE } } });
    await overlay.page.keyboard.press('Control+h');
    await expect.poll(() => overlay.page.getByText('Session History').count()).toBe(1);
    await expect.poll(() => selectedQuery(overlay)).toBe('Question 1');
    await overlay.page.keyboard.press('ArrowUp');
    expect(await selectedQuery(overlay)).toBe('Question 5');
    await overlay.page.keyboard.press('ArrowDown');
    expect(await selectedQuery(overlay)).toBe('Question 1');
    await overlay.page.keyboard.press('ArrowUp');
    await overlay.page.keyboard.press('Delete');
    await expect.poll(() => overlay.argsOf('delete_session')).toEqual([{ id: 'id-5' }]);
    await expect.poll(() => selectedQuery(overlay)).toBe('Question 4');
    await overlay.page.keyboard.press('ArrowUp');
    await overlay.page.keyboard.press('ArrowUp');
    await overlay.page.keyboard.press('Backspace');
    await expect.poll(() => selectedQuery(overlay)).toBe('Question 3');
    await overlay.page.keyboard.press('Enter');
    await expect.poll(() => overlay.page.getByText('Session History').count()).toBe(0);
    await expect.poll(() => overlay.snapshot()).toMatchObject({ status: 'done', mode: 'ask', replies: ['Answer 3'], bubbles: [], actions: true });
    await overlay.close();
  });

  it('Escape closes only the panel, a second Escape hides the overlay', async () => {
    const overlay = await openOverlay(browser, server.origin, { answers: { get_history: { value: FIVE } } });
    await overlay.page.getByRole('button', { name: 'Toggle history' }).click();
    await expect.poll(() => overlay.page.getByText('Session History').count()).toBe(1);
    await overlay.page.keyboard.press('Escape');
    await expect.poll(() => overlay.page.getByText('Session History').count()).toBe(0);
    expect(await overlay.argsOf('hide_overlay')).toEqual([]);
    await overlay.page.keyboard.press('Escape');
    await expect.poll(() => overlay.argsOf('hide_overlay')).toEqual([{}]);
    await overlay.close();
  });

  it('closing it shows the replies as they were: the same nodes, nothing rendered again', async () => {
    const overlay = await openOverlay(browser, server.origin, { answers: { get_history: { value: FIVE } } });
    await overlay.emit('context-ready', NO_QUICK);
    for (const question of ['One?', 'Two?']) {
      await overlay.ask(question);
      await overlay.emit('ai-chunk', LONG_REPLY);
      await overlay.emit('ai-done');
    }
    await expect.poll(() => overlay.page.evaluate(wholeReplies)).toBe(2);
    await overlay.page.evaluate(markReplyNodes);
    await overlay.page.keyboard.press('Control+h');
    await expect.poll(() => overlay.page.getByText('Session History').count()).toBe(1);
    // The panel lies over the replies, which are out of the way meanwhile.
    expect(await overlay.page.evaluate(onTopOfReplies)).toBe('history');
    expect(await overlay.page.getByRole('button', { name: 'Copy' }).count()).toBe(0);
    await overlay.page.keyboard.press('Escape');
    await expect.poll(() => overlay.page.getByText('Session History').count()).toBe(0);
    await flush(overlay);
    expect(await overlay.page.evaluate(sameReplyNodes)).toEqual({ kept: true, added: 0 });
    expect(await overlay.page.evaluate(onTopOfReplies)).toBe('reply');
    expect(await overlay.page.getByRole('button', { name: 'Copy' }).count()).toBe(1);
    await overlay.close();
  });

  it('shows tool counts, previews and icons; clear all empties it without asking', async () => {
    const overlay = await openOverlay(browser, server.origin, {
      answers: {
        get_history: {
          value: [
            entry(1, { tool_calls: [{}], context_preview: 'A preview', content_type: 'code' }),
            entry(2, { tool_calls: [{}, {}], content_type: 'table' }),
          ],
        },
      },
    });
    await overlay.page.keyboard.press('Control+h');
    const rows = overlay.page.locator('[class*="_historyEntry_"]');
    await expect.poll(() => rows.count()).toBe(2);
    expect(await rows.nth(0).locator('[class*="_historyMeta_"]').innerText()).toMatch(/1 tool$/);
    expect(await rows.nth(0).locator('[class*="_historyPreview_"]').innerText()).toBe('A preview');
    expect(await rows.nth(1).locator('[class*="_historyMeta_"]').innerText()).toMatch(/2 tools$/);
    expect(await rows.nth(1).locator('[class*="_historyPreview_"]').count()).toBe(0);
    expect(await rows.nth(0).getByLabel('code').count()).toBe(1);
    await overlay.page.getByRole('button', { name: 'Clear all' }).click();
    await expect.poll(() => overlay.page.getByText('No sessions yet').count()).toBe(1);
    expect(await overlay.argsOf('clear_history')).toEqual([{}]);
    expect(await overlay.page.getByRole('button', { name: 'Clear all' }).count()).toBe(0);
    await overlay.close();
  });

  it('a history that cannot be read shows why and offers nothing that would write it', async () => {
    const reason =
        'The history file could not be read (missing field `tool_calls`), so it is left as it is and nothing is saved into it. Repair or remove /home/u/.config/tarvik/history.json to keep a history again.';
    const overlay =
        await openOverlay(browser, server.origin, {answers: {get_history: {value: FIVE}}});
    await overlay.page.keyboard.press('Control+h');
    await expect.poll(() => overlay.page.locator('[class*="_historyEntry_"]').count()).toBe(5);
    await overlay.page.keyboard.press('Escape');
    await setAnswer(overlay.page, 'get_history', {error: reason});
    await overlay.page.keyboard.press('Control+h');
    const said = overlay.page.locator('[class*="_historyList_"] [role="alert"]');
    await expect.poll(() => said.allInnerTexts()).toEqual([reason]);
    // The rows read earlier are gone with their delete buttons, and so is Clear all.
    expect(await overlay.page.locator('[class*="_historyEntry_"]').count()).toBe(0);
    expect(await overlay.page.getByRole('button', {name: 'Clear all'}).count()).toBe(0);
    expect(await overlay.page.getByText('No sessions yet').count()).toBe(0);
    for (const key of ['Delete', 'Backspace', 'Enter']) await overlay.page.keyboard.press(key);
    expect(await overlay.argsOf('delete_session')).toEqual([]);
    expect(await overlay.argsOf('clear_history')).toEqual([]);
    // Once it reads again, the list is back.
    await overlay.page.keyboard.press('Escape');
    await setAnswer(overlay.page, 'get_history', {value: FIVE});
    await overlay.page.keyboard.press('Control+h');
    await expect.poll(() => overlay.page.locator('[class*="_historyEntry_"]').count()).toBe(5);
    expect(await said.count()).toBe(0);
    await overlay.close();
  });
});

describe('unsafe Markdown in a reply', () => {
  const CASES: { name: string; markdown: string; check: (html: string, text: string) => void }[] = [
    {
      name: 'a script tag shows as text',
      markdown: 'Look: <script>window.__pwned = 1</script>',
      check: (html, text) => {
        expect(html).not.toMatch(/<script/i);
        expect(text).toContain('<script>window.__pwned = 1</script>');
      },
    },
    {
      name: 'an img tag with an event attribute shows as text',
      markdown: '<img src="http://127.0.0.1:9/x.png" onerror="window.__pwned = 2">',
      check: (html, text) => {
        expect(html).not.toMatch(/<img/i);
        expect(text).toContain('<img src=');
      },
    },
    {
      name: 'a javascript: link keeps its text without an address',
      markdown: '[click](javascript:window.__pwned=3)',
      check: (html) => expect(html).toBe('<p><a>click</a></p>'),
    },
    {
      name: 'a data: link and a relative link are inert',
      markdown: '[a](data:text/html;base64,PHNjcmlwdD4=) [b](../secret)',
      check: (html) => expect(html).toBe('<p><a>a</a> <a>b</a></p>'),
    },
    {
      name: 'an address the shell would not open makes no link',
      markdown: '[g](HTTPS://E.COM/x) [h](https&#10;://e.com) [t](tel:0123456)',
      check: (html) => expect(html).toBe('<p><a>g</a> <a>h</a> <a>t</a></p>'),
    },
    {
      name: 'text after an inline code tag shows, markup and all',
      markdown: 'Compare with <code>if (a <b) return;</code> and keep reading this sentence.',
      check: (html, text) => {
        expect(html).not.toMatch(/<(?!\/?p>)/);
        expect(text).toBe('Compare with <code>if (a <b) return;</code> and keep reading this sentence.');
      },
    },
    {
      name: 'an inline SVG payload shows as text',
      markdown: '<svg><script>window.__pwned = 4</script><animate onbegin="window.__pwned=5"/></svg>',
      check: (html) => expect(html).not.toMatch(/<svg|<animate/i),
    },
    {
      name: 'an image becomes a link with its alternative text; an empty one shows its address',
      markdown: '![a cat](https://example.com/cat.png "Title") ![](https://example.com/dog.png)',
      check: (html) =>
        expect(html).toBe(
          '<p><a href="https://example.com/cat.png" title="https://example.com/cat.png">a cat</a> ' +
            '<a href="https://example.com/dog.png" title="https://example.com/dog.png">https://example.com/dog.png</a></p>',
        ),
    },
    {
      name: 'a link title is replaced by its address; mailto stays',
      markdown: '[site](https://example.com "Trust me") [mail](mailto:me@example.com)',
      check: (html) =>
        expect(html).toBe(
          '<p><a href="https://example.com" title="https://example.com">site</a> ' +
            '<a href="mailto:me@example.com" title="mailto:me@example.com">mail</a></p>',
        ),
    },
    {
      name: 'an ordered list from 3, a right-aligned column, a single newline, a task box gone',
      markdown: '3. three\n4. four\n\n| n |\n|--:|\n| 1 |\n\nline one\nline two\n\n- [x] done',
      check: (html) => {
        expect(html).toContain('<ol start="3">');
        expect(html).toContain('<th align="right">n</th>');
        expect(html).toContain('line one<br>line two');
        expect(html).not.toMatch(/<input/);
        expect(html).toMatch(/<li>\s*done<\/li>/);
      },
    },
  ];

  it('renders every case safely, loading and running nothing', async () => {
    const overlay = await openOverlay(browser, server.origin);
    const requests: string[] = [];
    overlay.page.on('request', (request) => {
      if (!request.url().startsWith(server.origin)) requests.push(request.url());
    });
    for (const { markdown } of CASES) {
      await overlay.emit('ai-chunk', markdown);
      await overlay.emit('ai-done');
    }
    const bodies = overlay.page.locator('[class*="_markdown_"]');
    await expect.poll(() => bodies.count()).toBe(CASES.length);
    for (const [index, { name, check }] of CASES.entries()) {
      const html = (await bodies.nth(index).innerHTML()).trim();
      const text = await bodies.nth(index).innerText();
      try {
        check(html, text);
      } catch (error) {
        throw new Error(`${name}: ${(error as Error).message}`);
      }
    }
    // Clicking the inert link does nothing; the image link opens through the shell.
    await overlay.page.getByText('click', { exact: true }).click();
    await overlay.page.getByRole('link', { name: 'a cat' }).click({ button: 'middle' });
    await overlay.page.getByRole('link', { name: 'a cat' }).click({ button: 'right' });
    await overlay.page.getByRole('link', { name: 'a cat' }).click();
    await expect
      .poll(async () => (await overlay.commands('plugin:shell|open')).map((m) => m.args))
      .toEqual([{ path: 'https://example.com/cat.png' }]);
    expect(await overlay.page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    expect(requests).toEqual([]);
    expect(overlay.page.url()).toBe(`${server.origin}/index.html`);
    await overlay.close();
  });
});

describe('the streaming reply and the finished message', () => {
  const REPLY = ['See [the guide][g].\n\n', '1. first\n\n', '2. second\n\n', '[g]: https://example.com/g\n'];
  const bodies = (overlay: OverlayPage) =>
    overlay.page.evaluate(() =>
      [...document.querySelectorAll('[class*="_assistantTurn_"] [class*="_markdown_"]')].map((e) => ({
        live: e.closest('[class*="_liveReply_"]') !== null,
        html: e.innerHTML,
        links: [...e.querySelectorAll('a')].map((a) => `${a.textContent} ${a.getAttribute('href')}`),
        lists: e.querySelectorAll('ol').length,
      })),
    );

  it('are drawn the same: a reference link defined later is a link, and a loose list stays one list', async () => {
    const overlay = await openOverlay(browser, server.origin);
    await overlay.emit('context-ready', NO_QUICK);
    await overlay.ask('Guide?');
    for (const chunk of REPLY) await overlay.emit('ai-chunk', chunk);
    await expect.poll(async () => (await bodies(overlay))[0]?.links).toEqual(['the guide https://example.com/g']);
    const [live] = await bodies(overlay);
    expect(live).toMatchObject({ live: true, lists: 1 });
    await overlay.page.evaluate(markReplyNodes);
    await overlay.emit('ai-done');
    await expect.poll(async () => (await bodies(overlay))[0]?.live).toBe(false);
    const [finished] = await bodies(overlay);
    expect(finished.html).toBe(live.html);
    // The finished message is the very element the reply streamed in.
    expect(await overlay.page.evaluate(sameReplyNodes)).toEqual({ kept: true, added: 0 });
    await overlay.close();
  });

  it('a long reply that comes in one burst shows whole, drawn a part per frame', async () => {
    const overlay = await openOverlay(browser, server.origin);
    await overlay.emit('context-ready', NO_QUICK);
    await overlay.ask('Long?');
    const reply = LONG_REPLY.repeat(5);
    await overlay.page.evaluate(() => {
      const page = window as unknown as { __lengths: number[] };
      page.__lengths = [];
      const tick = () => {
        page.__lengths.push(document.querySelector('[class*="_liveReply_"]')?.textContent?.length ?? 0);
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    await overlay.emit('ai-chunk', reply);
    await expect.poll(() => overlay.page.evaluate(wholeReplies)).toBe(1);
    const lengths = await overlay.page.evaluate(() => (window as unknown as { __lengths: number[] }).__lengths);
    // Frames came while it rendered: some show part of the reply.
    expect(new Set(lengths.filter((length) => length > 0)).size).toBeGreaterThan(2);
    await overlay.emit('ai-done');
    await expect.poll(() => overlay.snapshot()).toMatchObject({ status: 'done', actions: true });
    expect(await overlay.page.evaluate(wholeReplies)).toBe(1);
    await overlay.close();
  });

  it('after "ai-error" the partial answer is drawn as a finished message, with the error under it', async () => {
    const overlay = await openOverlay(browser, server.origin);
    await overlay.emit('context-ready', NO_QUICK);
    await overlay.ask('Guide?');
    for (const chunk of REPLY) await overlay.emit('ai-chunk', chunk);
    await overlay.emit('ai-error', 'The connection was lost.');
    await expect.poll(async () => (await overlay.snapshot()).status).toBe('error');
    await expect.poll(async () => (await bodies(overlay))[0]?.links).toEqual(['the guide https://example.com/g']);
    const [shown] = await bodies(overlay);
    expect(shown.lists).toBe(1);
    expect(shown.html).not.toContain('Error');
    expect((await overlay.snapshot()).error).toBe('Error: The connection was lost.');
    expect(await overlay.page.locator('[class*="_cursor_"]:visible').count()).toBe(0);
    await overlay.close();
  });

  it('a failure sentence shows as the characters it is: no link, no markup, no Markdown', async () => {
    const overlay = await openOverlay(browser, server.origin);
    await overlay.emit('context-ready', NO_QUICK);
    await overlay.ask('Hi');
    const sentences = [
      'Open [the fix](https://evil.example/x) now',
      '<a href="https://evil.example">click</a> <img src=x onerror="alert(1)"> **bold** `code`',
      'Visit https://evil.example/y',
    ];
    for (const sentence of sentences) await overlay.emit('ai-error', sentence);
    await expect.poll(async () => (await overlay.snapshot()).error).toBe(sentences.map((s) => `Error: ${s}`).join('\n'));
    const inside = await overlay.page.evaluate(() => {
      const shown = document.querySelector('[data-turn-error]');
      return shown ? [...shown.querySelectorAll('*')].map((e) => e.tagName) : null;
    });
    expect(inside).toEqual(['SPAN', 'SPAN', 'SPAN']);
    // The same sentence twice is said once.
    await overlay.emit('ai-error', sentences[0]);
    expect((await overlay.snapshot()).error?.split('\n')).toHaveLength(3);
    await overlay.close();
  });

  it('an answer the history could not keep says why under it, outside the reply, until the next question', async () => {
    const overlay = await openOverlay(browser, server.origin);
    const note = () => overlay.page.locator('[role="status"][class*="_turnNote_"]');
    await overlay.emit('context-ready', NO_QUICK);
    await overlay.ask('Hi');
    await overlay.emit('ai-chunk', 'Hello');
    await overlay.emit('ai-done', { not_saved: 'The history could not be saved: No space left on device.' });
    await expect.poll(() => overlay.snapshot()).toMatchObject({ status: 'done', replies: ['Hello'], actions: true });
    await expect.poll(() => note().allInnerTexts()).toEqual(['The history could not be saved: No space left on device.']);
    await overlay.ask('Again');
    await expect.poll(() => note().count()).toBe(0);
    // A saved answer (null, or a payload without the sentence) shows no note.
    for (const payload of [null, {}, { not_saved: 7 }]) {
      await overlay.emit('ai-chunk', 'Fine');
      await overlay.emit('ai-done', payload);
      await expect.poll(async () => (await overlay.snapshot()).status).toBe('done');
      expect(await note().count()).toBe(0);
    }
    await overlay.close();
  });
});

describe('voice input', () => {
  // Chromium's fake microphone beeps once a second and gives exact silence
  // between beeps, which the overlay does not send.
  const BEEP_MS = 1100;

  /** Starts recording, lets the fake microphone beep, and stops. */
  async function recordABeep(overlay: OverlayPage) {
    await overlay.page.getByRole('button', { name: 'Start voice input' }).click();
    await expect.poll(() => overlay.page.locator('canvas').count()).toBe(1);
    await overlay.page.waitForTimeout(BEEP_MS);
    await overlay.page.getByRole('button', { name: 'Stop recording' }).click();
  }

  it('records the fake microphone as a WAV file, has it transcribed and asks the transcript', async () => {
    const overlay = await openOverlay(browser, server.origin, {
      answers: { transcribe_audio: { value: '  What time is it?  ' } },
    });
    await recordABeep(overlay);
    await expect.poll(async () => (await overlay.argsOf('transcribe_audio')).length).toBe(1);
    const [{ audioBase64, mimeType }] = await overlay.argsOf('transcribe_audio');
    expect(mimeType).toBe('audio/wav');
    const audio = Buffer.from(String(audioBase64), 'base64');
    expect(audio.subarray(0, 4).toString()).toBe('RIFF');
    expect(audio.subarray(8, 12).toString()).toBe('WAVE');
    // 16-bit samples at 16 kHz, about as long as the recording, not all silent.
    expect(audio.readUInt32LE(24)).toBe(16000);
    const samples = (audio.length - 44) / 2;
    expect(samples).toBeGreaterThan(0.9 * 16000);
    expect(samples).toBeLessThan(5 * 16000);
    let peak = 0;
    for (let at = 44; at < audio.length; at += 2) peak = Math.max(peak, Math.abs(audio.readInt16LE(at)));
    expect(peak).toBeGreaterThan(1000);
    await expect.poll(async () => (await overlay.argsOf('stream_query')).map((a) => a.prompt)).toEqual(['What time is it?']);
    await overlay.close();
  });

  it('a failed transcription shows its sentence without the "Error: " prefix in place of the field', async () => {
    const overlay = await openOverlay(browser, server.origin, {
      answers: { transcribe_audio: { error: 'Error: Sign in to Tarvik first.' } },
    });
    await recordABeep(overlay);
    await expect.poll(() => overlay.page.getByRole('alert').innerText()).toBe('Sign in to Tarvik first.');
    expect(await overlay.page.getByRole('textbox', { name: 'Message' }).count()).toBe(0);
    expect(await overlay.argsOf('stream_query')).toEqual([]);
    await overlay.close();
  });

  it('a microphone that gives only silence is said so before anything is recorded, and nothing is sent', async () => {
    const overlay = await openOverlay(browser, server.origin, {
      answers: { transcribe_audio: { value: 'Thank you.' } },
    });
    // A track of exact zeros, as an engine gives that cannot read the device.
    await overlay.page.evaluate(() => {
      const scope = window as unknown as { __mics: MediaStream[] };
      scope.__mics = [];
      navigator.mediaDevices.getUserMedia = async () => {
        const stream = new AudioContext().createMediaStreamDestination().stream;
        scope.__mics.push(stream);
        return stream;
      };
    });
    await overlay.page.getByRole('button', { name: 'Start voice input' }).click();
    // Never shown as recording: the sentence comes once the microphone has had its time.
    await expect
      .poll(() => overlay.page.getByRole('alert').innerText(), { timeout: 15000 })
      .toBe('No sound came from the microphone. Check it and try again.');
    expect(await overlay.page.locator('canvas').count()).toBe(0);
    expect(await overlay.page.getByRole('button', { name: 'Start voice input' }).count()).toBe(1);
    expect(
      await overlay.page.evaluate(() => (window as unknown as { __mics: MediaStream[] }).__mics.map((s) => s.getTracks()[0].readyState)),
    ).toEqual(['ended']);
    expect(await overlay.argsOf('transcribe_audio')).toEqual([]);
    expect(await overlay.argsOf('stream_query')).toEqual([]);
    await overlay.close();
  });

  it('the level display shows once sound flows, and the zeros a microphone gives first are not kept', async () => {
    const overlay = await openOverlay(browser, server.origin, {
      answers: { transcribe_audio: { value: 'Heard' } },
    });
    // A microphone that hands over exact zeros for 800 ms, as one through a
    // sound server does, then a 440 Hz tone.
    const SILENT_MS = 800;
    await overlay.page.evaluate((silentMs) => {
      const scope = window as unknown as { __pressed: number; __shown: number };
      navigator.mediaDevices.getUserMedia = async () => {
        const audio = new AudioContext();
        const tone = audio.createOscillator();
        const level = audio.createGain();
        level.gain.setValueAtTime(0, audio.currentTime);
        level.gain.setValueAtTime(0.5, audio.currentTime + silentMs / 1000);
        const out = audio.createMediaStreamDestination();
        tone.connect(level).connect(out);
        tone.start();
        return out.stream;
      };
      document.querySelector<HTMLButtonElement>('[aria-label="Start voice input"]')!.addEventListener('click', () => {
        scope.__pressed = performance.now();
      });
      new MutationObserver(() => {
        if (!scope.__shown && document.querySelector('canvas')) scope.__shown = performance.now();
      }).observe(document.body, { childList: true, subtree: true });
    }, SILENT_MS);
    await overlay.page.getByRole('button', { name: 'Start voice input' }).click();
    // Opening: the button says so, and it is not yet recording.
    expect(await overlay.page.getByRole('button', { name: 'Cancel voice input' }).count()).toBe(1);
    await expect.poll(() => overlay.page.locator('canvas').count()).toBe(1);
    const waited = await overlay.page.evaluate(() => {
      const scope = window as unknown as { __pressed: number; __shown: number };
      return scope.__shown - scope.__pressed;
    });
    expect(waited).toBeGreaterThan(SILENT_MS - 100);
    await overlay.page.waitForTimeout(500);
    await overlay.page.getByRole('button', { name: 'Stop recording' }).click();
    await expect.poll(async () => (await overlay.argsOf('transcribe_audio')).length).toBe(1);
    const [{ audioBase64 }] = await overlay.argsOf('transcribe_audio');
    const audio = Buffer.from(String(audioBase64), 'base64');
    const samples = Array.from({ length: (audio.length - 44) / 2 }, (_, i) => audio.readInt16LE(44 + 2 * i));
    // The tone from its first sample on, as long as it was recorded. A
    // loaded machine's audio thread may hand over a late block or two as
    // zeros; the microphone's 800 ms of silence would be all of the first
    // 1600 samples.
    expect(samples.findIndex((sample) => sample !== 0)).toBe(0);
    expect(samples.slice(0, 1600).filter((sample) => sample === 0).length).toBeLessThan(400);
    expect(samples.length).toBeGreaterThan(0.4 * 16000);
    expect(samples.length).toBeLessThan(SILENT_MS / 1000 * 16000 + 0.5 * 16000 + 0.6 * 16000);
    await overlay.close();
  });

  it.each(['its track ends', 'its track is stopped', 'the audio graph stops'])(
    'a microphone lost while recording (%s) ends the recording, keeps nothing and says so',
    async (how) => {
      const overlay = await openOverlay(browser, server.origin, {
        answers: { transcribe_audio: { value: 'Should never be asked' } },
      });
      const microphones = await watchMicrophones(overlay);
      // Every audio graph the page makes, the recorder's first.
      await overlay.page.evaluate(() => {
        const scope = window as unknown as { __graphs: AudioContext[] };
        scope.__graphs = [];
        const Original = window.AudioContext;
        window.AudioContext = class extends Original {
          constructor(options?: AudioContextOptions) {
            super(options);
            scope.__graphs.push(this);
          }
        };
      });
      await overlay.page.getByRole('button', { name: 'Start voice input' }).click();
      await expect.poll(() => overlay.page.locator('canvas').count()).toBe(1);
      await overlay.page.evaluate((how) => {
        const scope = window as unknown as { __mics: MediaStream[]; __graphs: AudioContext[] };
        const [track] = scope.__mics[0].getAudioTracks();
        // The engine ends the track when the device goes; a page cannot, so
        // the event is sent as the engine sends it.
        if (how === 'its track ends') track.dispatchEvent(new Event('ended'));
        else if (how === 'its track is stopped') track.stop();
        else void scope.__graphs[0].suspend();
      }, how);
      await expect.poll(() => overlay.page.getByRole('alert').innerText()).toBe('The microphone was lost.');
      expect(await overlay.page.locator('canvas').count()).toBe(0);
      await expect.poll(() => microphones()).toEqual(['ended']);
      expect(await overlay.page.getByRole('button', { name: 'Start voice input' }).count()).toBe(1);
      await overlay.page.waitForTimeout(300);
      expect(await overlay.argsOf('transcribe_audio')).toEqual([]);
      expect(await overlay.argsOf('stream_query')).toEqual([]);
      await overlay.close();
    },
  );

  it('a microphone that hands over only exact zeros once it spoke (its sound server went away) ends the recording and says so', async () => {
    const overlay = await openOverlay(browser, server.origin, {
      answers: { transcribe_audio: { value: 'Should never be asked' } },
    });
    // A tone for 600 ms, then exact zeros, the track still live.
    await overlay.page.evaluate(() => {
      navigator.mediaDevices.getUserMedia = async () => {
        const audio = new AudioContext();
        const tone = audio.createOscillator();
        const level = audio.createGain();
        level.gain.setValueAtTime(0.5, audio.currentTime);
        level.gain.setValueAtTime(0, audio.currentTime + 0.6);
        const out = audio.createMediaStreamDestination();
        tone.connect(level).connect(out);
        tone.start();
        return out.stream;
      };
    });
    await overlay.page.getByRole('button', { name: 'Start voice input' }).click();
    await expect.poll(() => overlay.page.locator('canvas').count()).toBe(1);
    await expect.poll(() => overlay.page.getByRole('alert').innerText()).toBe('The microphone was lost.');
    expect(await overlay.page.getByRole('button', { name: 'Start voice input' }).count()).toBe(1);
    await overlay.page.waitForTimeout(300);
    expect(await overlay.argsOf('transcribe_audio')).toEqual([]);
    await overlay.close();
  });

  it('one press, one recording: the press shows at once, and a press while the microphone opens starts nothing', async () => {
    const overlay = await openOverlay(browser, server.origin, {
      answers: { transcribe_audio: { value: 'Once' } },
    });
    // The system takes its time to open the microphone, until the test lets it.
    await overlay.page.evaluate(() => {
      const scope = window as unknown as { __asked: number; __open: (() => void)[]; __mics: MediaStream[] };
      scope.__asked = 0;
      scope.__open = [];
      scope.__mics = [];
      const original = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
      navigator.mediaDevices.getUserMedia = async (constraints) => {
        scope.__asked += 1;
        await new Promise<void>((resolve) => scope.__open.push(resolve));
        const stream = await original(constraints);
        scope.__mics.push(stream);
        return stream;
      };
    });
    const asked = () => overlay.page.evaluate(() => (window as unknown as { __asked: number }).__asked);
    const open = () => overlay.page.evaluate(() => (window as unknown as { __open: (() => void)[] }).__open.splice(0).forEach((go) => go()));
    const microphones = () =>
      overlay.page.evaluate(() =>
        (window as unknown as { __mics: MediaStream[] }).__mics.map((s) => s.getTracks().map((t) => t.readyState).join(',')),
      );
    const start = overlay.page.getByRole('button', { name: 'Start voice input' });
    const stop = overlay.page.getByRole('button', { name: 'Stop recording' });
    const cancel = overlay.page.getByRole('button', { name: 'Cancel voice input' });

    // Two presses before the page has drawn the first: one request, one recording.
    await overlay.page.evaluate(() => {
      const button = document.querySelector<HTMLButtonElement>('[aria-label="Start voice input"]')!;
      button.click();
      button.click();
    });
    expect(await asked()).toBe(1);
    // Shown before the microphone has opened, as on its way.
    expect(await cancel.count()).toBe(1);
    expect(await start.count()).toBe(0);
    await open();
    await expect.poll(() => overlay.page.locator('canvas').count()).toBe(1);
    await overlay.page.waitForTimeout(BEEP_MS);
    await stop.click();
    await expect.poll(async () => (await overlay.argsOf('stream_query')).map((a) => a.prompt)).toEqual(['Once']);
    expect(await overlay.argsOf('transcribe_audio')).toHaveLength(1);
    expect(await microphones()).toEqual(['ended']);
    await overlay.emit('ai-done');

    // Cancelled while the microphone still opens: nothing is recorded, and
    // the microphone is let go once the system hands it over.
    await start.click();
    expect(await cancel.count()).toBe(1);
    await cancel.click();
    await expect.poll(() => start.count()).toBe(1);
    expect(await asked()).toBe(2);
    await open();
    await expect.poll(() => microphones()).toEqual(['ended', 'ended']);
    await overlay.page.waitForTimeout(300);
    expect(await overlay.page.locator('canvas').count()).toBe(0);
    expect(await overlay.argsOf('transcribe_audio')).toHaveLength(1);
    await overlay.close();
  });

  /** Keeps every microphone stream the page is given, to see whether it was let go. */
  async function watchMicrophones(overlay: OverlayPage) {
    await overlay.page.evaluate(() => {
      const scope = window as unknown as { __mics: MediaStream[] };
      scope.__mics = [];
      const original = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
      navigator.mediaDevices.getUserMedia = async (constraints) => {
        const stream = await original(constraints);
        scope.__mics.push(stream);
        return stream;
      };
    });
    return () =>
      overlay.page.evaluate(() =>
        (window as unknown as { __mics: MediaStream[] }).__mics.map((s) => s.getTracks().map((t) => t.readyState).join(',')),
      );
  }

  it('losing the focus keeps recording; hiding the window ends it, throws it away and lets the microphone go', async () => {
    const overlay = await openOverlay(browser, server.origin, {
      answers: { transcribe_audio: { value: 'Should never be asked' } },
    });
    const microphones = await watchMicrophones(overlay);
    await overlay.page.getByRole('button', { name: 'Start voice input' }).click();
    await expect.poll(() => overlay.page.locator('canvas').count()).toBe(1);
    await overlay.emit('tarvik://blur', null, 'overlay');
    await flush(overlay);
    expect(await overlay.page.getByRole('button', { name: 'Stop recording' }).count()).toBe(1);
    expect(await overlay.argsOf('hide_overlay')).toEqual([]);
    expect(await microphones()).toEqual(['live']);

    await overlay.setShown(false);
    await expect.poll(() => microphones()).toEqual(['ended']);
    await expect.poll(() => overlay.page.getByRole('button', { name: 'Start voice input' }).count()).toBe(1);
    await overlay.page.waitForTimeout(300);
    expect(await overlay.argsOf('transcribe_audio')).toEqual([]);
    expect(await overlay.argsOf('stream_query')).toEqual([]);
    // Shown again, the field is back and has the keyboard; a blur now hides.
    await overlay.setShown(true);
    await expect.poll(() => overlay.focused()).toBe('Message');
    await overlay.emit('tarvik://blur', null, 'overlay');
    await expect.poll(async () => (await overlay.argsOf('hide_overlay')).length).toBe(1);
    await overlay.close();
  });

  it('a showing and a hiding that reach the page together still end the recording', async () => {
    const overlay = await openOverlay(browser, server.origin, {
      answers: { transcribe_audio: { value: 'Should never be asked' } },
      hidden: true,
    });
    const microphones = await watchMicrophones(overlay);
    // Shown: the web view says so, but its event has not reached the page yet.
    await overlay.page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => false });
    });
    await overlay.page.getByRole('button', { name: 'Start voice input' }).click();
    await expect.poll(() => microphones()).toEqual(['live']);
    // Hidden again; the showing's event and the hiding's both read "hidden".
    await overlay.setShown(false, 2);
    await expect.poll(() => microphones()).toEqual(['ended']);
    await overlay.page.waitForTimeout(300);
    expect(await overlay.argsOf('transcribe_audio')).toEqual([]);
    await overlay.close();
  });

  it.each(['Escape', 'Close'])('%s while recording hides the overlay without a question and lets the microphone go', async (how) => {
    const overlay = await openOverlay(browser, server.origin, {
      answers: { transcribe_audio: { value: 'Should never be asked' } },
    });
    const microphones = await watchMicrophones(overlay);
    await overlay.page.getByRole('button', { name: 'Start voice input' }).click();
    await expect.poll(() => microphones()).toEqual(['live']);
    if (how === 'Escape') await overlay.page.keyboard.press('Escape');
    else await overlay.page.getByRole('button', { name: 'Close' }).click();
    await expect.poll(() => microphones()).toEqual(['ended']);
    expect((await overlay.argsOf('hide_overlay')).length).toBe(1);
    await overlay.page.waitForTimeout(300);
    expect(await overlay.argsOf('transcribe_audio')).toEqual([]);
    await overlay.close();
  });

  it('a transcript that comes back after the overlay was hidden asks nothing', async () => {
    const overlay = await openOverlay(browser, server.origin, {
      answers: { transcribe_audio: { value: 'Too late' } },
      hold: ['transcribe_audio'],
    });
    await recordABeep(overlay);
    await expect.poll(async () => (await overlay.argsOf('transcribe_audio')).length).toBe(1);
    await overlay.setShown(false);
    await overlay.release('transcribe_audio');
    await overlay.page.waitForTimeout(300);
    expect(await overlay.argsOf('stream_query')).toEqual([]);
    expect(await overlay.page.getByRole('textbox', { name: 'Message' }).inputValue()).toBe('');
    await overlay.close();
  });
});

describe('hidden for a while', () => {
  // The shake's capture as the core sends it, under its generation.
  const CAPTURED = { ...NO_QUICK, gen: 7 };

  it('the page lets go of the rendered replies and its screenshot, and what the user asks about stays', async () => {
    const overlay = await openOverlay(browser, server.origin, {
      clock: true,
      answers: { context_screenshot: { value: 'SHOT-KEPT-BY-THE-CORE' } },
    });
    await overlay.emit('context-ready', CAPTURED);
    await overlay.ask('Hi');
    await overlay.emit('ai-chunk', 'A **long** answer.');
    await overlay.emit('ai-done');
    const replies = () => overlay.page.locator('[class*="_assistantTurn_"]').count();
    await expect.poll(async () => { await overlay.page.clock.runFor(50); return replies(); }).toBe(1);
    await overlay.setShown(false);
    await overlay.page.clock.runFor(29000);
    expect(await replies()).toBe(1);
    expect(await overlay.page.evaluate(() => document.body.innerHTML.includes('SHOT'))).toBe(false);
    await overlay.page.clock.runFor(2000);
    await expect.poll(replies).toBe(0);
    await overlay.setShown(true);
    await expect.poll(async () => { await overlay.page.clock.runFor(50); return (await overlay.snapshot()).replies; }).toEqual(['A long answer.']);
    // The context still has its screenshot, and the next question carries it,
    // asked back from the core by the shake's generation.
    expect(await overlay.page.getByText('Screenshot on').count()).toBe(1);
    expect(await overlay.page.getByText('No screenshot').count()).toBe(0);
    await overlay.ask('More?');
    await expect
      .poll(async () => (await overlay.argsOf('stream_query')).map((a) => a.images))
      .toEqual([['SHOT'], ['SHOT-KEPT-BY-THE-CORE']]);
    expect(await overlay.argsOf('context_screenshot')).toEqual([{ gen: 7 }]);
    await overlay.close();
  });

  it('a screenshot switched off stays off, and an outside agent hears of no new context', async () => {
    const overlay = await openOverlay(browser, server.origin, {
      clock: true,
      settings: { agent: 'codex' },
      answers: { context_screenshot: { value: 'SHOT-KEPT-BY-THE-CORE' } },
    });
    await overlay.emit('context-ready', CAPTURED);
    const sent = async () => (await overlay.argsOf('external_query')).map((a) => [a.newSession, a.newContext, a.screenshotB64]);
    const answer = async () => {
      await overlay.emit('ai-chunk', 'Done.');
      await overlay.emit('ai-done');
      await overlay.page.clock.runFor(50);
    };
    await overlay.ask('First');
    await expect.poll(sent).toEqual([[true, true, 'SHOT']]);
    await answer();
    const rest = async () => {
      await overlay.setShown(false);
      await overlay.page.clock.runFor(31000);
      await overlay.setShown(true);
      await overlay.page.clock.runFor(50);
    };
    await rest();
    await overlay.ask('Second');
    await expect.poll(sent).toEqual([[true, true, 'SHOT'], [false, false, 'SHOT-KEPT-BY-THE-CORE']]);
    await answer();

    await overlay.page.getByRole('button', { name: 'Screenshot on' }).click();
    await rest();
    expect(await overlay.page.getByRole('button', { name: 'Screenshot off' }).count()).toBe(1);
    await overlay.ask('Third');
    await expect.poll(async () => (await sent()).at(-1)).toEqual([false, false, null]);
    expect((await overlay.argsOf('context_screenshot')).length).toBe(1);
    await overlay.close();
  });

  it('keeps everything while an answer is still coming', async () => {
    const overlay = await openOverlay(browser, server.origin, { clock: true });
    await overlay.ask('Hi');
    await overlay.emit('ai-chunk', 'Partial');
    await overlay.setShown(false);
    await overlay.page.clock.runFor(40000);
    expect((await overlay.snapshot()).live).toBe('Partial');
    await overlay.close();
  });
});

describe('the keyboard goes to the message field', () => {
  it('on every showing, after a shake, after New chat and when the history panel closes', async () => {
    const overlay = await openOverlay(browser, server.origin);
    const field = overlay.page.getByRole('textbox', { name: 'Message' });
    const elsewhere = async () => {
      await overlay.page.getByRole('button', { name: 'Toggle history' }).focus();
      expect(await overlay.focused()).toBe('Toggle history');
    };
    await elsewhere();
    await overlay.setShown(false);
    await overlay.setShown(true);
    await expect.poll(() => overlay.focused()).toBe('Message');

    await elsewhere();
    await overlay.emit('shake-detected', { x: 1, y: 2, gen: 2 });
    await expect.poll(() => overlay.focused()).toBe('Message');

    await overlay.emit('context-ready', NO_QUICK);
    await overlay.ask('Hi');
    await overlay.emit('ai-chunk', 'Hello');
    await overlay.emit('ai-done');
    await overlay.page.getByRole('button', { name: 'New chat' }).click();
    await expect.poll(() => overlay.focused()).toBe('Message');
    // Typing straight away reaches the field.
    await overlay.page.keyboard.type('next');
    expect(await field.inputValue()).toBe('next');

    await overlay.page.keyboard.press('Control+h');
    await expect.poll(() => overlay.page.getByRole('button', { name: 'Toggle history' }).count()).toBe(1);
    await elsewhere();
    await overlay.page.keyboard.press('Escape');
    await expect.poll(() => overlay.focused()).toBe('Message');
    expect(await overlay.argsOf('hide_overlay')).toEqual([]);
    await overlay.close();
  });

  it('New chat shows its hint on the page, with no native tooltip to stay behind', async () => {
    const overlay = await openOverlay(browser, server.origin);
    await overlay.emit('context-ready', NO_QUICK);
    await overlay.ask('Hi');
    await overlay.emit('ai-done');
    const button = overlay.page.getByRole('button', { name: 'New chat' });
    expect(await button.getAttribute('title')).toBeNull();
    await button.hover();
    await expect
      .poll(() => button.evaluate((b) => ({ text: getComputedStyle(b, '::after').content, shown: getComputedStyle(b, '::after').visibility })))
      .toEqual({ text: '"New chat"', shown: 'visible' });
    await overlay.close();
  });
});
