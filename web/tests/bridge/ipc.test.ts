// The bridge client against a fake shell: the exact messages it posts, how
// replies find their calls, how events reach handlers by scope, and removal.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell } from '../support/fake-shell.js';
import { settle } from '../support/settle';
import { invoke, listen, send, type EventRecord } from '../../src/bridge';

type Shell = ReturnType<typeof installFakeShell>;
let shell: Shell;

beforeEach(() => {
  shell = installFakeShell(window, { label: 'hud' });
});
afterEach(() => {
  vi.restoreAllMocks();
});

describe('invoke', () => {
  it.each([
    { name: 'no arguments send an empty object', cmd: 'get_config', args: undefined, sent: '{}' },
    { name: 'arguments keep their camelCase keys', cmd: 'cancel_agent', args: { discard: true, callId: 'c-1' }, sent: '{"discard":true,"callId":"c-1"}' },
    {
      name: 'undefined members are left out, also nested ones',
      cmd: 'external_query',
      args: { prompt: 'hi', selectedText: undefined, appContext: { appName: 'x', fileUrl: undefined }, windowTitle: null },
      sent: '{"prompt":"hi","appContext":{"appName":"x"},"windowTitle":null}',
    },
  ])('posts one JSON text { id, cmd, args }: $name', ({ cmd, args, sent }) => {
    void invoke(cmd, args).catch(() => {});
    const text = shell.posted.at(-1)!;
    const { id } = JSON.parse(text);
    expect(text).toBe(`{"id":${id},"cmd":"${cmd}","args":${sent}}`);
  });

  it('gives every call its own id', () => {
    for (let i = 0; i < 3; i++) void invoke('get_history').catch(() => {});
    const ids = shell.messages().map((m) => m.id);
    expect(ids.every(Number.isInteger)).toBe(true);
    expect(new Set(ids).size).toBe(3);
  });

  it('routes each reply to its own call, in whatever order the replies come', async () => {
    shell = installFakeShell(window, {
      label: 'hud',
      hold: ['get_config', 'get_history', 'account_state'],
      answers: {
        get_config: { value: { agent: 'builtin' } },
        get_history: { value: [] },
        account_state: { error: 'Only the account screens can do this.' },
      },
    });
    const config = invoke('get_config');
    const history = invoke('get_history');
    const account = invoke('account_state');
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    shell.deliver({ kind: 'reply', id: 987654, ok: true, value: 'stray' });
    for (const reply of [...shell.held].reverse()) shell.deliver(reply);

    await expect(account).rejects.toBe('Only the account screens can do this.');
    await expect(history).resolves.toEqual([]);
    await expect(config).resolves.toEqual({ agent: 'builtin' });
    expect(errors).toHaveBeenCalledTimes(1);
    expect(errors.mock.calls[0][0]).toMatch(/^\[bridge\] /);
  });

  it('fails at once when the page has no shell hooks', async () => {
    delete window.__TARVIK__;
    await expect(invoke('get_config')).rejects.toBe('This page is not connected to Tarvik.');
  });
});

describe('listen', () => {
  it('delivers by scope: every window gets all sendings, one window those to all and to itself', async () => {
    const anyScope: EventRecord[] = [];
    const ownScope: EventRecord[] = [];
    await listen('report-reply', (e) => anyScope.push(e));
    await listen('report-reply', (e) => ownScope.push(e), { kind: 'Window', label: 'hud' });
    const [anyMessage, ownMessage] = shell.messages();
    expect(anyMessage.args).toEqual({ event: 'report-reply', target: { kind: 'Any' }, handler: expect.any(Number) });
    expect(ownMessage.args).toEqual({ event: 'report-reply', target: { kind: 'Window', label: 'hud' }, handler: expect.any(Number) });

    shell.emit('report-reply', 'to all');
    shell.emit('report-reply', 'to hud', 'hud');
    shell.emit('report-reply', 'to settings', 'settings');
    shell.emit('ai-chunk', 'other event');
    await settle();

    const [anyId, ownId] = shell.listeners.map((l) => l.eventId);
    expect(anyScope).toEqual([
      { event: 'report-reply', id: anyId, payload: 'to all' },
      { event: 'report-reply', id: anyId, payload: 'to hud' },
      { event: 'report-reply', id: anyId, payload: 'to settings' },
    ]);
    expect(ownScope.map((e) => [e.id, e.payload])).toEqual([
      [ownId, 'to all'],
      [ownId, 'to hud'],
    ]);
  });

  it('removal drops the handler at once, then unlistens once with the subscription id', async () => {
    const received: unknown[] = [];
    const remove = await listen('ai-chunk', (e) => received.push(e.payload));
    const eventId = shell.listeners[0].eventId;
    shell.emit('ai-chunk', 'already on its way');
    remove();
    remove();
    await settle();

    expect(received).toEqual([]);
    const unlistens = shell.messages().filter((m) => m.cmd === 'plugin:event|unlisten');
    expect(unlistens.map((m) => m.args)).toEqual([{ event: 'ai-chunk', eventId }]);
    expect(shell.listeners).toEqual([]);
  });

  it('fails with the shell error when the subscription cannot be made', async () => {
    shell = installFakeShell(window, {
      label: 'hud',
      answers: { 'plugin:event|listen': { error: 'event.listen not allowed on window "hud"' } },
    });
    await expect(listen('ai-done', () => {})).rejects.toBe('event.listen not allowed on window "hud"');
  });

  it('keeps delivering to other handlers when one handler throws', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const received: unknown[] = [];
    await listen('ai-done', () => {
      throw new Error('broken view');
    });
    await listen('ai-done', (e) => received.push(e.payload));
    shell.emit('ai-done', 1);
    shell.emit('ai-done', 2);
    await settle();
    expect(received).toEqual([1, 2]);
    expect(errors.mock.calls.map((c) => c[0])).toEqual([
      '[bridge] a handler of "ai-done" failed: broken view',
      '[bridge] a handler of "ai-done" failed: broken view',
    ]);
  });
});

describe('send', () => {
  it('writes a failure as one console line under its area and nothing on success', async () => {
    shell = installFakeShell(window, {
      label: 'hud',
      answers: { control_toggle: { value: null }, control_stop: { error: 'No task is running.' } },
    });
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    send('ControlBar', 'control_toggle');
    send('ControlBar', 'control_stop', { reason: undefined });
    await settle();
    expect(shell.messages().map((m) => m.args)).toEqual([{}, {}]);
    expect(errors.mock.calls).toEqual([['[ControlBar] control_stop failed: No task is running.']]);
  });
});
