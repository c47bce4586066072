// Start of the page in every window: read the window's label once, then
// render the view that the label selects. Nothing here changes afterwards.
// React, the theme and the view come in chunks of their own, fetched only
// when the label has a view (all at once, not one after the other); a window
// without one keeps an empty page that holds no more than this script.
import { getCurrentWindow, installDragRegions } from './bridge';
import { viewLoaders } from './shell/views';

const { label } = getCurrentWindow();
installDragRegions(document, label);

const root = document.getElementById('root');
const loadView = viewLoaders.get(label);
if (!root) {
  console.error('[main] the page has no element with the id "root"');
} else if (loadView) {
  // The router asks for the same chunk again and gets the module fetched here.
  void loadView().catch(() => {});
  import('./shell/mount').then(
    ({ mountView }) => mountView(root, label),
    (error: unknown) => console.error(`[main] the view of the window "${label}" did not load: ${String(error)}`),
  );
}
