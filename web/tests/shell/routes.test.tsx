// The view that each window label puts into the page.
import { act } from 'react';
import { beforeAll, expect, it, vi } from 'vitest';
import { installFakeShell } from '../support/fake-shell.js';
import { settle } from '../support/settle';
import { mountView } from '../../src/shell/mount';
import { viewLoaders } from '../../src/shell/views';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The views' modules, compiled once up front: a busy machine takes a while.
beforeAll(async () => {
  await Promise.all([
    import('../../src/overlay/Overlay'),
    import('../../src/settings/SettingsView'),
    import('../../src/welcome/WelcomeView'),
    import('../../src/act/HudView'),
    import('../../src/act/ControlBarView'),
    import('../../src/notice/ToastView'),
  ]);
}, 120000);

it.each([
  { label: 'overlay', text: 'TarvikAskActSend' },
  { label: 'settings', text: 'Loading…' },
  { label: 'welcome', text: 'TarvikShake. Ask.Done.Wave your mouse and an assistant appears beside it, ready to answer or do the job.Create account Sign in' },
  // The Act-mode windows stay empty until a task's status comes.
  { label: 'hud', text: '' },
  { label: 'controlbar', text: '' },
  { label: 'toast', text: 'Tarvik is runningShake your mouse to open it.' },
  { label: 'main', text: '' },
  { label: 'constructor', text: '' },
])('the window "$label" shows "$text"', { timeout: 30000 }, async ({ label, text }) => {
  const shell = installFakeShell(window, { label, answers: { control_state: { value: null } } });
  const container = document.createElement('div');
  // Each view comes in a chunk of its own, loaded when the window shows it.
  const load = viewLoaders.get(label);
  let root: ReturnType<typeof mountView> | undefined;
  if (load) {
    const { default: View } = await load();
    act(() => {
      root = mountView(container, View);
    });
  }
  await vi.waitFor(async () => {
    await act(async () => settle());
    expect(container.textContent).toBe(text);
  }, { timeout: 20000, interval: 50 });
  await act(async () => settle());
  expect(container.textContent).toBe(text);
  if (text === '') expect(container.childNodes).toHaveLength(0);
  if (!load) expect(shell.posted).toEqual([]);
  act(() => root?.unmount());
});
