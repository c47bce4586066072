// What the X desktop lets Tarvik do, in the words the overlay's banner and
// the permissions panel use. There is nothing to switch on from here: each
// sentence names what is missing and what the user can do about it.
import type { Permissions } from './account';

export const ACCESS_NAMES: Record<keyof Permissions, string> = {
  accessibility: 'Keyboard and mouse control',
  screen_recording: 'Screen reading',
};

/** Why each one is missing, and the way to get it. */
export const ACCESS_FIXES: Record<keyof Permissions, string> = {
  accessibility:
    "The X server does not offer its XTEST extension, so Tarvik cannot copy your selection, insert answers or use Act mode. Start the X server (or your remote desktop's server) with XTEST enabled.",
  screen_recording:
    'This X connection may not read the screen, so Tarvik cannot see what you are asking about. Run Tarvik on the desktop itself or over a trusted X connection.',
};

export const ACCESS_RESTART = 'After that, quit Tarvik from its tray icon and start it again.';

/** The missing ones, in display order. */
export function missingAccess(state: Permissions): (keyof Permissions)[] {
  return (['accessibility', 'screen_recording'] as const).filter((id) => !state[id]);
}
