// Events that reach a window before its view listens: a view that mounts
// only when its window is first shown would miss what the core sends as it
// shows the window. The page holds the last record of each such event until
// the view takes it. The view loaders (views.ts) start holding and the views
// take, so this module imports neither.
import { getCurrentWindow, ownSubscription, type EventRecord } from '../bridge';

// The last record of each held event that came before the view listened.
const held = new Map<string, EventRecord>();
let stopHolding: (() => void) | undefined;

/** Keeps the last record of each of `events` that reaches this window, until taken. */
export function holdEvents(events: readonly string[]) {
  stopHolding?.();
  const removals = events.map((event) =>
    ownSubscription(
      getCurrentWindow().listen(event, (record) => held.set(event, record)),
      `[main] could not listen to "${event}"`,
    ),
  );
  stopHolding = () => removals.forEach((remove) => remove());
}

/**
 * For a view that listens to `event` itself now: the record that came to
 * its window before it did, if any (once; holding ends with the first take).
 */
export function takeHeldEvent<T = unknown>(event: string): EventRecord<T> | undefined {
  stopHolding?.();
  stopHolding = undefined;
  const record = held.get(event);
  held.delete(event);
  return record as EventRecord<T> | undefined;
}
