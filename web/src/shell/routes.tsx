// Which view fills the page, by the label of the window that shows it. Every
// window loads the same page, but each view is a chunk of its own with its own
// styles, fetched only by the window that shows it; a label without a view
// (such as "main") leaves the page empty and loads no view at all.
import { lazy, Suspense, type ComponentType } from 'react';
import { viewLoaders } from './views';

const views = new Map<string, ComponentType>();

/** The view of the window `label`, or null when the label has none. */
export function viewFor(label: string): ComponentType | null {
  const load = viewLoaders.get(label);
  if (!load) return null;
  let view = views.get(label);
  if (!view) {
    view = lazy(load);
    views.set(label, view);
  }
  return view;
}

export function WindowRouter({ label }: { label: string }) {
  const View = viewFor(label);
  return View ? (
    <Suspense fallback={null}>
      <View />
    </Suspense>
  ) : null;
}
