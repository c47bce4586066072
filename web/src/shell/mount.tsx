// What a window with a view loads: React, the theme and its fonts, and the
// router that renders the window's view into the page's root element.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import '../theme/fonts';
import '../theme/theme.css';
import { WindowRouter } from './routes';

export function mountView(root: HTMLElement, label: string) {
  createRoot(root).render(
    <StrictMode>
      <WindowRouter label={label} />
    </StrictMode>,
  );
}
