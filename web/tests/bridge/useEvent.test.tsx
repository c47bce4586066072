// A view's subscription follows the view's life, also when the view goes
// away before the shell has confirmed the subscription.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, expect, it } from 'vitest';
import { installFakeShell } from '../support/fake-shell.js';
import { settle } from '../support/settle';
import { useEvent } from '../../src/bridge';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let received: unknown[];

function Receiver() {
  useEvent<string>('report-reply', (text) => received.push(text));
  return null;
}

beforeEach(() => {
  received = [];
  root = createRoot(document.createElement('div'));
});
afterEach(() => {
  act(() => root.unmount());
});

it('gives payloads to the view while mounted and unlistens when it unmounts', async () => {
  const shell = installFakeShell(window, { label: 'settings' });
  act(() => root.render(<Receiver />));
  await settle();
  shell.emit('report-reply', 'the answer was wrong', 'settings');
  await settle();
  expect(received).toEqual(['the answer was wrong']);

  act(() => root.render(<></>));
  await settle();
  expect(shell.listeners).toEqual([]);
});

it('removes a subscription confirmed only after the view unmounted, and delivers nothing meanwhile', async () => {
  const shell = installFakeShell(window, { label: 'settings', hold: ['plugin:event|listen'] });
  act(() => root.render(<Receiver />));
  act(() => root.render(<></>));
  shell.emit('report-reply', 'too late');
  await settle();
  expect(shell.listeners).toHaveLength(1);

  for (const reply of shell.held.splice(0)) shell.deliver(reply);
  await settle();
  expect(received).toEqual([]);
  expect(shell.listeners).toEqual([]);
  const unlisten = shell.messages().find((m) => m.cmd === 'plugin:event|unlisten');
  expect(unlisten?.args).toEqual({ event: 'report-reply', eventId: 1 });
});
