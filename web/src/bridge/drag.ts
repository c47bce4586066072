// Drag regions of the frameless windows. A view marks an element with the
// attribute `data-drag-region`; a primary-button press on that element (not
// on its children, so buttons inside a title bar stay buttons) lets the shell
// move the window with the pointer, and a double press toggles maximising.
import { send } from './ipc';

export const DRAG_REGION_ATTRIBUTE = 'data-drag-region';

/** Installs the handler on `root` for the window `label`; the result uninstalls it. */
export function installDragRegions(root: Document, label: string): () => void {
  const onMouseDown = (event: MouseEvent) => {
    if (event.button !== 0) return;
    const element = event.target;
    if (!(element instanceof Element) || !element.hasAttribute(DRAG_REGION_ATTRIBUTE)) return;
    // No text selection or focus change starts under a drag.
    event.preventDefault();
    const cmd =
      event.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    send('drag', cmd, { label });
  };
  root.addEventListener('mousedown', onMouseDown);
  return () => root.removeEventListener('mousedown', onMouseDown);
}
