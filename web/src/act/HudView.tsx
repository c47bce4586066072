// The Act-mode effects layer over the task's whole monitor: a frame in the
// phase colour, a halo that follows the pointer with the step's caption, a
// short mark at each input step, a beam between the overlay's old place and
// the pointer, and a check or a cross at the end. It takes no input and sends
// nothing back. All continuous motion is style-sheet animation; the script
// runs only when an event arrives or a mark expires.
import { useEffect, useRef, useState } from 'react';
import { useEvent } from '../bridge';
import { isFinal, prefersReducedMotion, useControlView, useReducedMotion, type ControlArea } from './useControlView';
import './act.css';

export interface Point {
  x: number;
  y: number;
}

export interface Mark extends Point {
  kind: string;
  id: number;
}

/** How long one mark stays. */
export const MARK_MS = 900;
/** The marks kept besides a new one: at most nine stand at a time. */
const MARKS_KEPT = 8;
/** A tag closer than this to the right edge goes to the pointer's left. */
const TAG_ROOM = 320;

function readPoint(value: unknown): Point | null {
  if (typeof value !== 'object' || value === null) return null;
  const { x, y } = value as Record<string, unknown>;
  return typeof x === 'number' && typeof y === 'number' && Number.isFinite(x) && Number.isFinite(y) ? { x, y } : null;
}

type Shape = { left: string; top: string; width: string; height: string; borderRadius: string };

const originShape = (o: ControlArea): Shape => ({
  left: `${o.x}px`,
  top: `${o.y}px`,
  width: `${o.width}px`,
  height: `${o.height}px`,
  borderRadius: '14px',
});

const pointerShape = (p: Point): Shape => ({
  left: `${p.x - 7}px`,
  top: `${p.y - 7}px`,
  width: '14px',
  height: '14px',
  borderRadius: '7px',
});

const BEAM_EASING = 'cubic-bezier(0.65, 0, 0.2, 1)';

/**
 * The beam between the overlay's frame and the pointer: out when it is first
 * drawn, back when the task ends. Each run takes the view and pointer of its
 * moment; between runs it holds its last shape.
 */
function Beam({ phase, origin, pointer }: { phase: string; origin: ControlArea; pointer: Point }) {
  const element = useRef<HTMLDivElement>(null);
  const latest = useRef({ phase, origin, pointer });
  latest.current = { phase, origin, pointer };
  const ended = isFinal(phase);
  useEffect(() => {
    const beam = element.current;
    if (!beam || typeof beam.animate !== 'function') return;
    for (const running of beam.getAnimations()) running.cancel();
    if (prefersReducedMotion()) return;
    const { phase: now, origin: from, pointer: at } = latest.current;
    const frame = originShape(from);
    const dot = pointerShape(at);
    if (!ended) {
      beam.animate(
        [
          { ...frame, opacity: 0.85 },
          { ...dot, opacity: 1, offset: 0.8 },
          { ...dot, opacity: 0 },
        ],
        { duration: 760, easing: BEAM_EASING, fill: 'both' },
      );
    } else {
      beam.animate(
        [
          { ...dot, opacity: 0 },
          { ...dot, opacity: 1, offset: 0.25 },
          { ...frame, opacity: 0.85 },
        ],
        { duration: 520, delay: now === 'stopped' ? 80 : 620, easing: BEAM_EASING, fill: 'both' },
      );
    }
  }, [ended]);
  return <div ref={element} className="beam" aria-hidden="true" />;
}

function Verdict({ phase, pointer }: { phase: 'done' | 'failed'; pointer: Point }) {
  return (
    <svg
      className="verdict"
      aria-hidden="true"
      viewBox="0 0 72 72"
      width="72"
      height="72"
      style={{ left: pointer.x - 36, top: pointer.y - 36 }}
    >
      <circle cx="36" cy="36" r="30" />
      <path d={phase === 'done' ? 'M23 37l9 9 18-20' : 'M26 26l20 20M46 26L26 46'} />
    </svg>
  );
}

/** Marks that move are left out under reduced motion: they would only flash. */
const MOVING_MARKS: ReadonlySet<string> = new Set(['click', 'scroll']);

export function HudView() {
  const view = useControlView();
  const reduced = useReducedMotion();
  const [pointer, setPointer] = useState<Point | null>(null);
  const [marks, setMarks] = useState<Mark[]>([]);
  const counter = useRef(0);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  useEvent<unknown>('control-pointer', (payload) => {
    const point = readPoint(payload);
    if (point) setPointer(point);
  });
  useEvent<unknown>('control-effect', (payload) => {
    const point = readPoint(payload);
    const kind = (payload as { kind?: unknown } | null)?.kind;
    if (!point || typeof kind !== 'string') return;
    const id = ++counter.current;
    setMarks((list) => [...list.slice(-MARKS_KEPT), { kind, id, ...point }]);
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      setMarks((list) => list.filter((mark) => mark.id !== id));
    }, MARK_MS);
    timers.current.add(timer);
  });
  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const timer of pending) clearTimeout(timer);
      pending.clear();
    };
  }, []);

  if (!view) return null;
  const { phase } = view;
  const ended = isFinal(phase);
  const travelling = !reduced && (phase === 'countdown' || phase === 'running');
  return (
    <div className="hud" data-phase={phase}>
      <div className="edge" aria-hidden="true">
        {travelling && (
          <>
            <i className="run run1" />
            <i className="run run2" />
            <i className="run run3" />
            <i className="run run4" />
          </>
        )}
      </div>
      <div className="corners" aria-hidden="true">
        <i className="corner tl" />
        <i className="corner tr" />
        <i className="corner bl" />
        <i className="corner br" />
      </div>
      {phase === 'running' && !reduced && <div className="sweep" aria-hidden="true" />}
      {pointer && !reduced && <Beam phase={phase} origin={view.origin} pointer={pointer} />}
      {pointer && !ended && (
        <div
          className="halo"
          aria-hidden="true"
          style={{ transform: `translate(${pointer.x}px, ${pointer.y}px)` }}
        >
          <div className="ringOuter" />
          <div className="ringInner" />
          {view.caption !== '' && phase !== 'countdown' && (
            <p className="tag" data-flip={pointer.x > window.innerWidth - TAG_ROOM ? 'true' : 'false'}>
              {view.caption}
            </p>
          )}
        </div>
      )}
      {pointer && (phase === 'done' || phase === 'failed') && <Verdict phase={phase} pointer={pointer} />}
      {marks.map((mark) =>
        reduced && MOVING_MARKS.has(mark.kind) ? null : (
          <div key={mark.id} className={`fx fx-${mark.kind}`} style={{ left: mark.x, top: mark.y }} aria-hidden="true">
            <i />
            <i />
            <i />
          </div>
        ),
      )}
    </div>
  );
}
