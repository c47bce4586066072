// What the tool activity line cannot show: every agent placeholder is marked
// done at once, and each change is a fresh list.
import { beforeEach, expect, it } from 'vitest';
import { overlayStore } from '../../src/overlay/store';
import { overlayEventHandlers } from '../../src/overlay/useShakeOverlay';

const handle = (event: string, payload: unknown = null) => overlayEventHandlers[event](payload);

beforeEach(() => overlayStore.getState().reset());

it('marks every agent placeholder done on the next tool call, and again on ai-done', () => {
  handle('agent-status', { mode: 'agent', model: 'm1' });
  handle('agent-status', { mode: 'agent' });
  const before = overlayStore.getState().toolCalls;
  expect(before.map((c) => [c.name, c.status])).toEqual([
    ['agent mode · m1', 'pending'],
    ['agent mode', 'pending'],
  ]);
  handle('tool-calling', { call_id: 'c1', name: 'read_clipboard', args: {}, risk: 'safe' });
  const after = overlayStore.getState().toolCalls;
  expect(after).not.toBe(before);
  expect(after.map((c) => [c.call_id, c.status])).toEqual([
    ['__agent__', 'done'],
    ['__agent__', 'done'],
    ['c1', 'pending'],
  ]);
  handle('agent-status', { mode: 'agent' });
  handle('ai-done');
  expect(overlayStore.getState().toolCalls.map((c) => c.status)).toEqual(['done', 'done', 'pending', 'done']);
});

it('keeps the same list when a result names no known call', () => {
  handle('tool-calling', { call_id: 'c1', name: 'scroll', args: { direction: 'up' }, risk: 'screen' });
  const before = overlayStore.getState().toolCalls;
  handle('tool-result', { call_id: 'other', success: true, result: {}, duration_ms: 3 });
  expect(overlayStore.getState().toolCalls).toBe(before);
  handle('tool-result', { call_id: 'c1', success: false, error: 'Rejected', duration_ms: 3 });
  expect(overlayStore.getState().toolCalls[0]).toMatchObject({ status: 'error', duration_ms: 3 });
});

it('keeps a failure apart from the reply: never in its text, each sentence once, gone with the next question', () => {
  const store = () => overlayStore.getState();
  store().addUserMessage('Hi');
  handle('ai-chunk', 'Part');
  handle('ai-error', 'The reply was cut off. Try again.');
  handle('ai-error', 'The reply was cut off. Try again.');
  handle('ai-error', '[link](https://evil.example)');
  expect(store().status).toBe('error');
  expect(store().turnError).toBe('The reply was cut off. Try again.\n[link](https://evil.example)');
  // The agent's turn still ends with "ai-done": the reply is kept, the failure stays beside it.
  handle('ai-done');
  expect(store().conversationMessages.at(-1)).toEqual({ role: 'assistant', content: 'Part' });
  expect(store().turnError).not.toBe('');
  store().addUserMessage('Again');
  expect(store().turnError).toBe('');
  handle('ai-error', 'x');
  store().reset();
  expect(store().turnError).toBe('');
});
