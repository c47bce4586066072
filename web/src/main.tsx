// Start of the page in every window: read the window's label once, then
// render the view that the label selects. Nothing here changes afterwards.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './theme/fonts';
import './theme/theme.css';
import { getCurrentWindow, installDragRegions } from './bridge';
import { WindowRouter } from './shell/routes';

const { label } = getCurrentWindow();
installDragRegions(document, label);

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <WindowRouter label={label} />
    </StrictMode>,
  );
} else {
  console.error('[main] the page has no element with the id "root"');
}
