// The welcome window's pure rules: which step shows and the first name in the
// greeting.
import type { Standing } from '../settings/account';

export type PendingSignIn = 'create' | 'sign-in' | null;
export type WelcomeStep = 'start' | 'waiting' | 'done';

export function welcomeStep(standing: Standing | null, pending: PendingSignIn): WelcomeStep {
  if (standing?.signed_in) return 'done';
  return pending ? 'waiting' : 'start';
}

/** The part of the name before its first space ("" for an empty name). */
export function firstName(name: string): string {
  const space = name.indexOf(' ');
  return space < 0 ? name : name.slice(0, space);
}

export function doneTitle(name: string): string {
  const first = firstName(name);
  return first ? `You're in, ${first}.` : "You're in.";
}
