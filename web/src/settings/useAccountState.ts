// The account standing as the settings and welcome windows follow it: the
// "account-changed" events, and once that subscription stands, the answer of
// `account_state`; whichever arrives later wins.
import { useEffect, useState } from 'react';
import { errorText, invoke, listen, ownSubscription } from '../bridge';
import type { Standing } from './account';

export function useAccountState(): Standing | null {
  const [standing, setStanding] = useState<Standing | null>(null);
  useEffect(() => {
    let mounted = true;
    const subscription = listen<Standing>('account-changed', (record) => {
      if (mounted) setStanding(record.payload);
    });
    const remove = ownSubscription(subscription, '[useAccountState] could not listen to "account-changed"');
    // Asked only once the listener stands, so no change between the answer
    // and the subscription is missed.
    subscription.then(
      () => {
        if (!mounted) return;
        invoke<Standing>('account_state').then(
          (answer) => {
            if (mounted) setStanding(answer);
          },
          (error) => console.error(`[useAccountState] account_state failed: ${errorText(error)}`),
        );
      },
      () => {},
    );
    return () => {
      mounted = false;
      remove();
    };
  }, []);
  return standing;
}
