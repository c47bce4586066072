// Which view fills the page, by the label of the window that shows it. Every
// window loads the same page, but each view is a chunk of its own with its
// own styles, fetched only by the window that shows it. This table holds
// no view code and no React, so a page can ask whether its window shows a
// view before it loads anything: a label without a view (such as "main")
// leaves the page empty and loads no React.
import type { ComponentType } from 'react';
import { holdEvents } from './heldEvents';

export type ViewLoader = () => Promise<{ default: ComponentType }>;

export const viewLoaders: ReadonlyMap<string, ViewLoader> = new Map<string, ViewLoader>([
  ['overlay', () => import('../overlay/Overlay').then((m) => ({ default: m.Overlay }))],
  ['settings', () => import('../settings/SettingsView').then((m) => ({ default: m.SettingsView }))],
  ['welcome', () => import('../welcome/WelcomeView').then((m) => ({ default: m.WelcomeView }))],
  ['hud', () => import('../act/HudView').then((m) => ({ default: m.HudView }))],
  ['controlbar', () => import('../act/ControlBarView').then((m) => ({ default: m.ControlBarView }))],
  ['toast', () => import('../notice/ToastView').then((m) => ({ default: m.ToastView }))],
]);

// Views that take what they show from the core when they mount: their
// windows start hidden (the welcome once the user is signed in, the settings
// until opened), so their pages load these views only when first shown. Each
// names the events that may come before it listens: the core shows the
// settings to report a reply and sends the reply at once.
const mountedWhenShown: ReadonlyMap<string, readonly string[]> = new Map([
  ['settings', ['report-reply']],
  ['welcome', []],
]);

/**
 * Calls `load` now, or, for a view that waits for its window, once the
 * document is first visible (at once when it already is).
 */
export function whenViewIsDue(label: string, load: () => void) {
  const early = mountedWhenShown.get(label);
  if (!early || document.visibilityState !== 'hidden') {
    load();
    return;
  }
  holdEvents(early);
  const shown = () => {
    if (document.visibilityState === 'hidden') return;
    document.removeEventListener('visibilitychange', shown);
    load();
  };
  document.addEventListener('visibilitychange', shown);
}
