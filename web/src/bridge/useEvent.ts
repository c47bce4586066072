// A subscription that lives as long as the view that uses it.
import { useEffect, useRef } from 'react';
import { listen, ownSubscription } from './ipc';

/**
 * Gives the payload of every sending of `event` (scope: every window) to
 * `receive` while the calling view is mounted. Unmounting removes the
 * subscription, also when the shell confirms it only afterwards, and no
 * payload reaches `receive` after that.
 */
export function useEvent<T = unknown>(event: string, receive: (payload: T) => void): void {
  const latest = useRef(receive);
  useEffect(() => {
    latest.current = receive;
  });
  useEffect(() => {
    let mounted = true;
    const remove = ownSubscription(
      listen<T>(event, (record) => {
        if (mounted) latest.current(record.payload);
      }),
      `[useEvent] could not listen to "${event}"`,
    );
    return () => {
      mounted = false;
      remove();
    };
  }, [event]);
}
