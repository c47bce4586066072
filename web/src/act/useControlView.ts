// The Act-mode task as its two windows see it: the last status the core sent,
// or the answer of one `control_state` call made at mount when no status has
// come first. Both windows render from this alone.
import { useEffect, useState, useSyncExternalStore } from 'react';
import { errorText, invoke, useEvent } from '../bridge';

export interface ControlQuestion {
  id: number;
  title: string;
  detail: string;
}

export interface ControlKeys {
  play: string | null;
  stop: string | null;
  allow: string | null;
  deny: string | null;
}

export interface ControlArea {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface ControlView {
  phase: string;
  agent: string;
  instruction: string;
  caption: string;
  note: string;
  question: ControlQuestion | null;
  keys: ControlKeys;
  origin: ControlArea;
}

const FINAL_PHASES: ReadonlySet<string> = new Set(['done', 'failed', 'stopped']);

/** Whether the task has ended in `phase`: "done", "failed" or "stopped". */
export function isFinal(phase: string): boolean {
  return FINAL_PHASES.has(phase);
}

const text = (value: unknown): string => (typeof value === 'string' ? value : '');
const label = (value: unknown): string | null => (typeof value === 'string' && value !== '' ? value : null);
const number = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

/**
 * The status record in the shape the views read, or null when `value` is no
 * status at all (no object, or no phase). Missing fields take their empty
 * values, so a short record never breaks a view.
 */
export function readView(value: unknown): ControlView | null {
  if (typeof value !== 'object' || value === null) return null;
  const record = value as Record<string, unknown>;
  if (typeof record.phase !== 'string') return null;
  const q = record.question as Record<string, unknown> | null | undefined;
  const keys = (record.keys ?? {}) as Record<string, unknown>;
  const origin = (record.origin ?? {}) as Record<string, unknown>;
  return {
    phase: record.phase,
    agent: text(record.agent),
    instruction: text(record.instruction),
    caption: text(record.caption),
    note: text(record.note),
    question:
      typeof q === 'object' && q !== null && typeof q.id === 'number'
        ? { id: q.id, title: text(q.title), detail: text(q.detail) }
        : null,
    keys: { play: label(keys.play), stop: label(keys.stop), allow: label(keys.allow), deny: label(keys.deny) },
    origin: { x: number(origin.x), y: number(origin.y), width: number(origin.width), height: number(origin.height) },
  };
}

export function useControlView(): ControlView | null {
  const [view, setView] = useState<ControlView | null>(null);
  useEvent<unknown>('control-state', (payload) => {
    const next = readView(payload);
    if (next) setView(next);
  });
  useEffect(() => {
    let mounted = true;
    invoke<unknown>('control_state').then(
      (answer) => {
        const first = readView(answer);
        // An event that came first is newer than this answer.
        if (mounted && first) setView((current) => current ?? first);
      },
      (error) => console.error(`[useControlView] control_state failed: ${errorText(error)}`),
    );
    return () => {
      mounted = false;
    };
  }, []);
  return view;
}

const REDUCED_MOTION = '(prefers-reduced-motion: reduce)';

function subscribeMotion(onChange: () => void): () => void {
  const query = window.matchMedia?.(REDUCED_MOTION);
  query?.addEventListener('change', onChange);
  return () => query?.removeEventListener('change', onChange);
}

/** Whether the system asks for reduced motion, followed as it changes. */
export function prefersReducedMotion(): boolean {
  return window.matchMedia?.(REDUCED_MOTION).matches ?? false;
}

export function useReducedMotion(): boolean {
  return useSyncExternalStore(subscribeMotion, prefersReducedMotion, () => false);
}
