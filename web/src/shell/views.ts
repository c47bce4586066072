// The views that windows show, by window label, each a chunk of its own with
// its own styles, fetched only by the window that shows it. This table holds
// no view code and no React, so a page can ask whether its window shows a
// view before it loads anything: a label without a view (such as "main")
// leaves the page empty and loads neither React nor the theme.
import type { ComponentType } from 'react';

export type ViewLoader = () => Promise<{ default: ComponentType }>;

export const viewLoaders: ReadonlyMap<string, ViewLoader> = new Map<string, ViewLoader>([
  ['overlay', () => import('../overlay/Overlay').then((m) => ({ default: m.Overlay }))],
  ['settings', () => import('../settings/SettingsView').then((m) => ({ default: m.SettingsView }))],
  ['welcome', () => import('../welcome/WelcomeView').then((m) => ({ default: m.WelcomeView }))],
  ['hud', () => import('../act/HudView').then((m) => ({ default: m.HudView }))],
  ['controlbar', () => import('../act/ControlBarView').then((m) => ({ default: m.ControlBarView }))],
  ['toast', () => import('../notice/ToastView').then((m) => ({ default: m.ToastView }))],
]);
