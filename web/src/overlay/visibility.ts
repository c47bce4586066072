// The overlay window is hidden between uses and shown again, never closed.
// The web view follows its window: the document turns "hidden" when the
// window is hidden and "visible" when it is shown, whoever hid or showed it
// (the page itself, Insert, a tool that clears the way, an Act-mode task).

/**
 * Calls `handler` with the window's state on every change the web view
 * reports: true when shown, false when hidden. A showing and a hiding in
 * quick succession can reach the page as two events that both read the
 * later state, so the same state may come twice and the handler must
 * take a repeat in its stride; what it never misses is the state the
 * window ends up in.
 */
export function onWindowVisibility(handler: (shown: boolean) => void): () => void {
  const listener = () => handler(document.visibilityState !== 'hidden');
  document.addEventListener('visibilitychange', listener);
  return () => document.removeEventListener('visibilitychange', listener);
}
