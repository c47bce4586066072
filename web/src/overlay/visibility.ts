// The overlay window is hidden between uses and shown again, never closed.
// The web view follows its window: the document turns "hidden" when the
// window is hidden and "visible" when it is shown, whoever hid or showed it
// (the page itself, Insert, a tool that clears the way, an Act-mode task).

/** Calls `handler` with true each time the window is shown and false each time it is hidden. */
export function onWindowVisibility(handler: (shown: boolean) => void): () => void {
  let shown = document.visibilityState !== 'hidden';
  const listener = () => {
    const now = document.visibilityState !== 'hidden';
    if (now === shown) return;
    shown = now;
    handler(now);
  };
  document.addEventListener('visibilitychange', listener);
  return () => document.removeEventListener('visibilitychange', listener);
}
