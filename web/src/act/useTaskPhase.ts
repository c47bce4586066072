// The phase of the running Act-mode task, as the core's status events carry
// it; undefined until the first status arrives.
import { useState } from 'react';
import { useEvent } from '../bridge';

export function useTaskPhase(): string | undefined {
  const [phase, setPhase] = useState<string>();
  useEvent<{ phase?: unknown } | null>('control-state', (view) => {
    if (typeof view?.phase === 'string') setPhase(view.phase);
  });
  return phase;
}
