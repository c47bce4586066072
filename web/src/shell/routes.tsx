// Which view fills the page, by the label of the window that shows it. Every
// window loads the same page; a label without a view (such as "main") leaves
// the page empty.
import type { ComponentType } from 'react';
import { ControlBarView } from '../act/ControlBarView';
import { HudView } from '../act/HudView';
import { ToastView } from '../notice/ToastView';
import { Overlay } from '../overlay/Overlay';
import { SettingsView } from '../settings/SettingsView';
import { WelcomeView } from '../welcome/WelcomeView';

const routes: ReadonlyMap<string, ComponentType> = new Map<string, ComponentType>([
  ['overlay', Overlay],
  ['settings', SettingsView],
  ['welcome', WelcomeView],
  ['hud', HudView],
  ['controlbar', ControlBarView],
  ['toast', ToastView],
]);

/** The view of the window `label`, or null when the label has none. */
export function viewFor(label: string): ComponentType | null {
  return routes.get(label) ?? null;
}

export function WindowRouter({ label }: { label: string }) {
  const View = viewFor(label);
  return View ? <View /> : null;
}
