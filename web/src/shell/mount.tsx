// What a window with a view loads: React, which renders the window's view
// (already fetched) into the page's root element.
import { StrictMode, type ComponentType } from 'react';
import { createRoot, type Root } from 'react-dom/client';

export function mountView(root: HTMLElement, View: ComponentType): Root {
  const mounted = createRoot(root);
  mounted.render(
    <StrictMode>
      <View />
    </StrictMode>,
  );
  return mounted;
}
