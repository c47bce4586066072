// Presses on the frameless windows' drag regions become the shell's window
// commands for the page's own window.
import { afterEach, beforeEach, expect, it } from 'vitest';
import { installFakeShell } from '../support/fake-shell.js';
import { installDragRegions } from '../../src/bridge';

let uninstall: () => void;
let shell: ReturnType<typeof installFakeShell>;

beforeEach(() => {
  shell = installFakeShell(window, {
    label: 'welcome',
    answers: { 'plugin:window|start_dragging': { value: null }, 'plugin:window|internal_toggle_maximize': { value: null } },
  });
  document.body.innerHTML = '<header data-drag-region><button>Close</button></header><main>text</main>';
  uninstall = installDragRegions(document, 'welcome');
});
afterEach(() => uninstall());

it.each([
  { name: 'a primary press on the region drags', on: 'header', button: 0, detail: 1, cmd: 'plugin:window|start_dragging' },
  { name: 'a double press on the region toggles maximising', on: 'header', button: 0, detail: 2, cmd: 'plugin:window|internal_toggle_maximize' },
  { name: 'a secondary press does nothing', on: 'header', button: 2, detail: 1, cmd: undefined },
  { name: 'a press on a button inside the region does nothing', on: 'button', button: 0, detail: 1, cmd: undefined },
  { name: 'a press outside any region does nothing', on: 'main', button: 0, detail: 1, cmd: undefined },
])('$name', ({ on, button, detail, cmd }) => {
  const press = new MouseEvent('mousedown', { bubbles: true, cancelable: true, button, detail });
  document.querySelector(on)!.dispatchEvent(press);
  const sent = shell.messages();
  if (cmd) {
    expect(sent).toEqual([{ id: expect.any(Number), cmd, args: { label: 'welcome' } }]);
    expect(press.defaultPrevented).toBe(true);
  } else {
    expect(sent).toEqual([]);
  }
});
