// Which view fills the page, by the label of the window that shows it. Every
// window loads the same page, but each view is a chunk of its own with its own
// styles, fetched only by the window that shows it; a label without a view
// (such as "main") leaves the page empty and loads no view at all.
import { lazy, Suspense, type ComponentType } from 'react';

type Loader = () => Promise<{ default: ComponentType }>;

const loaders: ReadonlyMap<string, Loader> = new Map<string, Loader>([
  ['overlay', () => import('../overlay/Overlay').then((m) => ({ default: m.Overlay }))],
  ['settings', () => import('../settings/SettingsView').then((m) => ({ default: m.SettingsView }))],
  ['welcome', () => import('../welcome/WelcomeView').then((m) => ({ default: m.WelcomeView }))],
  ['hud', () => import('../act/HudView').then((m) => ({ default: m.HudView }))],
  ['controlbar', () => import('../act/ControlBarView').then((m) => ({ default: m.ControlBarView }))],
  ['toast', () => import('../notice/ToastView').then((m) => ({ default: m.ToastView }))],
]);

const views = new Map<string, ComponentType>();

/** The view of the window `label`, or null when the label has none. */
export function viewFor(label: string): ComponentType | null {
  const load = loaders.get(label);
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
