// The page's own window and the opener against a fake shell, and where the
// window label comes from.
import { beforeEach, describe, expect, it } from 'vitest';
import { installFakeShell } from '../support/fake-shell.js';
import { settle } from '../support/settle';
import { getCurrentWindow, openUrl, readWindowLabel, type EventRecord } from '../../src/bridge';

type Shell = ReturnType<typeof installFakeShell>;
let shell: Shell;

beforeEach(() => {
  shell = installFakeShell(window, {
    label: 'settings',
    answers: {
      'plugin:window|hide': { value: null },
      'plugin:shell|open': { error: 'url not allowed on the configured scope: file:///etc/passwd' },
    },
  });
});

describe('readWindowLabel', () => {
  it.each([
    { metadata: undefined, label: 'overlay' },
    { metadata: {}, label: 'overlay' },
    { metadata: { label: 42 }, label: 'overlay' },
    { metadata: { label: '' }, label: 'overlay' },
    { metadata: { label: 'main' }, label: 'main' },
    { metadata: { label: 'welcome' }, label: 'welcome' },
  ])('reads $metadata as "$label"', ({ metadata, label }) => {
    expect(readWindowLabel({ __TARVIK__: metadata })).toBe(label);
  });
});

describe('current window', () => {
  it('hands focus and blur on its own window to one handler as true and false; one removal ends both', async () => {
    const current = getCurrentWindow();
    expect(current.label).toBe('settings');
    const seen: EventRecord<boolean>[] = [];
    const remove = await current.onFocusChanged((e) => seen.push(e));

    expect(shell.messages().map((m) => m.args)).toEqual([
      { event: 'tarvik://focus', target: { kind: 'Window', label: 'settings' }, handler: expect.any(Number) },
      { event: 'tarvik://blur', target: { kind: 'Window', label: 'settings' }, handler: expect.any(Number) },
    ]);
    const [focusId, blurId] = shell.listeners.map((l) => l.eventId);
    shell.emit('tarvik://focus', null, 'settings');
    shell.emit('tarvik://blur', null, 'settings');
    shell.emit('tarvik://focus', null, 'overlay');
    await settle();
    expect(seen).toEqual([
      { event: 'tarvik://focus', id: focusId, payload: true },
      { event: 'tarvik://blur', id: blurId, payload: false },
    ]);

    remove();
    await settle();
    expect(shell.listeners).toEqual([]);
  });

  it('hides itself by its label', async () => {
    await getCurrentWindow().hide();
    expect(shell.messages()).toEqual([{ id: expect.any(Number), cmd: 'plugin:window|hide', args: { label: 'settings' } }]);
  });
});

describe('openUrl', () => {
  it('asks the shell to open the address and fails with the shell error', async () => {
    await expect(openUrl('file:///etc/passwd')).rejects.toBe(
      'url not allowed on the configured scope: file:///etc/passwd',
    );
    expect(shell.messages()[0]).toMatchObject({ cmd: 'plugin:shell|open', args: { path: 'file:///etc/passwd' } });
  });
});
