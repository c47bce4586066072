// The window that shows this page, as the shell describes it: its label, its
// own event scope, its focus changes and hiding it.
import { invoke, listen, type EventHandler, type UnlistenFn } from './ipc';

/** The label a page takes when the shell put no label into it. */
export const FALLBACK_LABEL = 'overlay';

/** Sent by the shell to a window when it gains and when it loses focus. */
export const FOCUS_EVENT = 'tarvik://focus';
export const BLUR_EVENT = 'tarvik://blur';

/** The window label in the shell's metadata of `scope`, or "overlay" when there is none. */
export function readWindowLabel(scope: { __TARVIK__?: { label?: unknown } }): string {
  const label = scope.__TARVIK__?.label;
  return typeof label === 'string' && label !== '' ? label : FALLBACK_LABEL;
}

export interface CurrentWindow {
  readonly label: string;
  /** Subscribes with the scope of this window. */
  listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn>;
  /**
   * Follows this window's focus: the handler gets the event record with
   * payload true on focus and false on blur. One removal ends both.
   */
  onFocusChanged(handler: EventHandler<boolean>): Promise<UnlistenFn>;
  /** Hides this window; its page stays loaded. */
  hide(): Promise<void>;
}

function makeWindow(label: string): CurrentWindow {
  const target = { kind: 'Window', label } as const;
  return {
    label,
    listen: (event, handler) => listen(event, handler, target),
    async onFocusChanged(handler) {
      const relay = (focused: boolean) => (record: { event: string; id: number }) =>
        handler({ event: record.event, id: record.id, payload: focused });
      const [focus, blur] = await Promise.allSettled([
        listen(FOCUS_EVENT, relay(true), target),
        listen(BLUR_EVENT, relay(false), target),
      ]);
      if (focus.status === 'rejected' || blur.status === 'rejected') {
        if (focus.status === 'fulfilled') focus.value();
        if (blur.status === 'fulfilled') blur.value();
        throw focus.status === 'rejected' ? focus.reason : (blur as PromiseRejectedResult).reason;
      }
      return () => {
        focus.value();
        blur.value();
      };
    },
    async hide() {
      await invoke('plugin:window|hide', { label });
    },
  };
}

let current: CurrentWindow | undefined;

/**
 * The window of this page. Its label is read from the shell's metadata the
 * first time and then kept for the life of the page.
 */
export function getCurrentWindow(): CurrentWindow {
  current ??= makeWindow(readWindowLabel(window));
  return current;
}
