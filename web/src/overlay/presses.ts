// Where a press in the overlay window may take the keyboard. The window is
// larger than what its page draws: a clear margin lies around the card, and
// while the window shrinks (after New chat, the page is laid out at the new
// height at once, the window manager follows a little later, 0.2-0.4 s on a
// loaded desktop) a strip below the page still belongs to the window. A
// press there lands on nothing that takes the keyboard, and the browser
// would give it to the page's body, so the question typed next would go
// nowhere: such a press leaves the keyboard where it was.

/** Marks the parts of the overlay that are drawn (its card, its banner). */
export const DRAWN_ATTRIBUTE = 'data-overlay-drawn';

/** Whether a press on `target` landed where the overlay draws nothing. */
export function pressedOnNothing(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return true;
  return target.closest(`[${DRAWN_ATTRIBUTE}]`) === null;
}

/**
 * Keeps the keyboard where it was on a press where nothing is drawn, and
 * hands it to the text field (`focusField`) when nothing held it. The result
 * removes the rule.
 */
export function keepKeyboardOnEmptyPresses(view: Window, focusField: () => void): () => void {
  const onPress = (event: MouseEvent) => {
    if (!pressedOnNothing(event.target)) return;
    event.preventDefault();
    const active = view.document.activeElement;
    if (active === null || active === view.document.body) focusField();
  };
  view.addEventListener('mousedown', onPress, true);
  return () => view.removeEventListener('mousedown', onPress, true);
}
