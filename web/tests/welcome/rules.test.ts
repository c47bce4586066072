// The welcome window's pure rules: the step shown, the greeting's first name
// and which sign-in failures are shown.
import { describe, expect, it } from 'vitest';
import { doneTitle, firstName, welcomeStep } from '../../src/welcome/welcome';

const standing = (signed_in: boolean) => ({ signed_in, email: 'a@example.com', name: 'Ada', server: true });

describe('the step', () => {
  it.each([
    { standing: null, pending: null, step: 'start' },
    { standing: null, pending: 'sign-in', step: 'waiting' },
    { standing: standing(false), pending: null, step: 'start' },
    { standing: standing(false), pending: 'create', step: 'waiting' },
    { standing: standing(true), pending: 'create', step: 'done' },
    { standing: standing(true), pending: null, step: 'done' },
  ] as const)('$standing.signed_in with pending $pending is $step', ({ standing, pending, step }) => {
    expect(welcomeStep(standing, pending)).toBe(step);
  });
});

describe('the greeting', () => {
  it.each([
    { name: 'Ada Lovelace', first: 'Ada', title: "You're in, Ada." },
    { name: 'Ada', first: 'Ada', title: "You're in, Ada." },
    { name: 'Jean Paul Sartre', first: 'Jean', title: "You're in, Jean." },
    { name: '', first: '', title: "You're in." },
  ])('"$name" greets "$title"', ({ name, first, title }) => {
    expect(firstName(name)).toBe(first);
    expect(doneTitle(name)).toBe(title);
  });
});
