// Where a press in the overlay may take the keyboard: on the card and the
// banner as anywhere in a page; on the clear margin around them, or past the
// page's edge in a window still shrinking, the keyboard stays where it was.
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { DRAWN_ATTRIBUTE, keepKeyboardOnEmptyPresses, pressedOnNothing } from '../../src/overlay/presses';

let remove: () => void = () => {};
beforeEach(() => {
  document.body.innerHTML = `
    <div id="root"><div class="overlay">
      <div class="banner" ${DRAWN_ATTRIBUTE}><button class="dismiss">x</button></div>
      <div class="card" ${DRAWN_ATTRIBUTE}>
        <p class="reply">Some <b class="bold">text</b></p><input aria-label="Message" />
        <button class="new-chat">New chat</button>
      </div>
    </div></div>`;
});
afterEach(() => remove());

const at = (selector: string) => document.querySelector(selector)!;

it('tells the drawn parts from the empty ones', () => {
  const cases: [string, EventTarget | null, boolean][] = [
    ['the page itself (past its edge)', document.documentElement, true],
    ['the body', document.body, true],
    ['the mount', at('#root'), true],
    ['the margin around the card', at('.overlay'), true],
    ['no element', null, true],
    ['the card', at('.card'), false],
    ['text in a reply', at('.bold'), false],
    ['a button', at('.new-chat'), false],
    ['the banner', at('.banner'), false],
    ['the banner button', at('.dismiss'), false],
  ];
  for (const [what, target, empty] of cases) expect([what, pressedOnNothing(target)]).toEqual([what, empty]);
});

it('keeps the field its keyboard on an empty press and lets every other press act', () => {
  const focusField = vi.fn();
  remove = keepKeyboardOnEmptyPresses(window, focusField);
  const field = at('input') as HTMLInputElement;
  field.focus();
  const press = (target: Element) => {
    const event = new MouseEvent('mousedown', { bubbles: true, cancelable: true });
    target.dispatchEvent(event);
    return event.defaultPrevented;
  };
  expect(press(document.documentElement)).toBe(true);
  expect(press(at('.overlay'))).toBe(true);
  expect(focusField).not.toHaveBeenCalled(); // the field had it and keeps it
  expect(press(at('.reply'))).toBe(false);
  expect(press(at('.new-chat'))).toBe(false);
  // With nothing holding the keyboard, an empty press hands it to the field.
  field.blur();
  expect(press(document.body)).toBe(true);
  expect(focusField).toHaveBeenCalledTimes(1);
  remove();
  expect(press(document.body)).toBe(false);
});
