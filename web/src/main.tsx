// Start of the page in every window: read the window's label once, then
// render the view that the label selects. Nothing here changes afterwards.
// React and the view come in chunks of their own, fetched only when the
// label has a view (both at once, not one after the other): a window without
// one keeps an empty page with no more than the theme and this script, and a
// window that starts hidden with a view that can wait loads it when first
// shown.
import './theme/fonts';
import './theme/theme.css';
import { getCurrentWindow, installDragRegions } from './bridge';
import { viewLoaders, whenViewIsDue } from './shell/views';

const { label } = getCurrentWindow();
installDragRegions(document, label);

const root = document.getElementById('root');
const loadView = viewLoaders.get(label);
if (!root) {
  console.error('[main] the page has no element with the id "root"');
} else if (loadView) {
  whenViewIsDue(label, () => {
    Promise.all([loadView(), import('./shell/mount')]).then(
      ([view, { mountView }]) => mountView(root, view.default),
      (error: unknown) => console.error(`[main] the view of the window "${label}" did not load: ${String(error)}`),
    );
  });
}
