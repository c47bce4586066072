// The view that each window label puts into the page.
import { act, StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { beforeAll, expect, it, vi } from 'vitest';
import { installFakeShell } from '../support/fake-shell.js';
import { settle } from '../support/settle';
import { viewFor, WindowRouter } from '../../src/shell/routes';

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
  const root = createRoot(container);
  act(() =>
    root.render(
      <StrictMode>
        <WindowRouter label={label} />
      </StrictMode>,
    ),
  );
  // Each view comes in a chunk of its own, loaded when the window shows it.
  await vi.waitFor(async () => {
    await act(async () => settle());
    expect(container.textContent).toBe(text);
  }, { timeout: 20000, interval: 50 });
  await act(async () => settle());
  expect(container.textContent).toBe(text);
  if (text === '') expect(container.childNodes).toHaveLength(0);
  if (viewFor(label) === null) expect(shell.posted).toEqual([]);
  act(() => root.unmount());
});
