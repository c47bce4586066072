// The bridge between a view and the core: commands, events, the page's own
// window, the opener and the frameless windows' drag regions. Views import
// from here only.
export {
  invoke,
  listen,
  ownSubscription,
  send,
  errorText,
  type EventRecord,
  type EventHandler,
  type ListenTarget,
  type InvokeArgs,
  type UnlistenFn,
} from './ipc';
export { getCurrentWindow, readWindowLabel, type CurrentWindow } from './window';
export { isOpenableAddress, openUrl } from './opener';
export { useEvent } from './useEvent';
export { installDragRegions, DRAG_REGION_ATTRIBUTE } from './drag';
