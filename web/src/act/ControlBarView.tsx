// The Act-mode control bar: who is in control and what it is doing, the start
// question, pause, play and stop, and the task's yes/no questions. It keeps no
// state beyond the last status: every button only sends a command, and the
// core answers with a new status.
import { Check, Hand, Pause, Play, ShieldWarning, Stop, X } from '@phosphor-icons/react';
import type { ReactNode } from 'react';
import { send } from '../bridge';
import { isFinal, useControlView, type ControlView } from './useControlView';
import './act.css';

const AREA = 'ControlBarView';

function KeyLabel({ label }: { label: string | null }) {
  return label ? <kbd className="key">{label}</kbd> : null;
}

function title(view: ControlView): string {
  switch (view.phase) {
    case 'countdown':
      return `Let ${view.agent} take over?`;
    case 'running':
      return `${view.agent} is in control`;
    case 'paused':
      return view.note || 'Paused';
    case 'asking':
      return 'Needs your OK';
    case 'done':
      return 'Done';
    case 'failed':
      return 'Something went wrong';
    case 'stopped':
      return view.note || 'Stopped';
    default:
      return view.agent;
  }
}

// The caption of a step still being thought about; an ended task has none.
const THINKING = 'Thinking';

function line(view: ControlView): string {
  if (view.phase === 'countdown') return view.instruction;
  if (view.phase === 'paused') return 'Press Play to carry on.';
  const running = view.phase === 'running' || view.phase === 'asking';
  const caption = view.caption === THINKING && !running ? '' : view.caption;
  return caption || view.instruction;
}

function Orb({ phase }: { phase: string }) {
  let content: ReactNode;
  if (phase === 'countdown') content = <Hand size={20} weight="fill" />;
  else if (phase === 'done') content = <Check size={20} weight="bold" />;
  else if (phase === 'failed') content = <X size={20} weight="bold" />;
  else content = <span className="dot" />;
  return (
    <div className="orb" aria-hidden="true">
      {content}
    </div>
  );
}

function StartBox({ view }: { view: ControlView }) {
  return (
    <div className="question" role="alertdialog" aria-labelledby="go-title">
      <p className="sentence" id="go-title">
        <ShieldWarning size={16} weight="fill" />
        <span>It will move the mouse and use the keyboard, and you can stop it any time.</span>
      </p>
      <div className="answers">
        <button type="button" className="halt" onClick={() => send(AREA, 'control_stop')}>
          Cancel
        </button>
        <button
          type="button"
          title="Go ahead without asking about risky steps such as terminals, Delete or system shortcuts. Its own questions to you are still asked."
          onClick={() => send(AREA, 'control_begin', { all: true })}
        >
          Start, don't ask again
        </button>
        <button type="button" className="yes" onClick={() => send(AREA, 'control_begin', { all: false })}>
          Start
          <KeyLabel label={view.keys.play} />
        </button>
      </div>
    </div>
  );
}

function QuestionBox({ view }: { view: ControlView }) {
  const question = view.question!;
  const answer = (allow: boolean, rest?: boolean) =>
    send(AREA, 'control_answer', rest ? { id: question.id, allow, rest } : { id: question.id, allow });
  return (
    <div className="question" role="alertdialog" aria-labelledby="question-title">
      <p className="sentence" id="question-title">
        <ShieldWarning size={16} weight="fill" />
        <span> {question.title}</span>
      </p>
      {question.detail !== '' && <pre className="detail">{question.detail}</pre>}
      <div className="answers">
        <button type="button" onClick={() => answer(false)}>
          Deny
          <KeyLabel label={view.keys.deny} />
        </button>
        <button type="button" className="yes" onClick={() => answer(true)}>
          Allow
          <KeyLabel label={view.keys.allow} />
        </button>
        <button
          type="button"
          title="Allow this and every later step of this task without asking. Your own Stop and Pause still work."
          onClick={() => answer(true, true)}
        >
          Allow all
        </button>
      </div>
    </div>
  );
}

function Hints({ view }: { view: ControlView }) {
  const pausing = view.phase === 'running' || view.phase === 'asking';
  return (
    <div className="hints">
      <span>
        <KeyLabel label={view.keys.play} /> {pausing ? 'pause' : 'play'}
      </span>
      <span>
        <KeyLabel label={view.keys.stop} /> stop
      </span>
      <span>Move your mouse to take over</span>
    </div>
  );
}

function lowerArea(view: ControlView): ReactNode {
  if (view.phase === 'countdown') return <StartBox view={view} />;
  if (view.question) return <QuestionBox view={view} />;
  if (isFinal(view.phase)) return null;
  return <Hints view={view} />;
}

export function ControlBarView() {
  const view = useControlView();
  if (!view) return null;
  const { phase } = view;
  const controls = phase === 'running' || phase === 'paused' || phase === 'asking';
  const pausing = phase === 'running' || phase === 'asking';
  return (
    <div className="barRoot">
      <div className="bar" data-phase={phase}>
        <div className="barRow">
          <Orb phase={phase} />
          <div className="barText" role="status">
            {/* A new text is a new element on an opaque ground, so nothing of
                the old one shows through the panel's glass. */}
            <strong key={`title:${title(view)}`} className="barTitle">
              {title(view)}
            </strong>
            <span key={`line:${line(view)}`} className="barLine" title={view.instruction}>
              {line(view)}
            </span>
          </div>
          {controls && (
            <div className="barButtons">
              <button type="button" disabled={phase === 'asking'} onClick={() => send(AREA, 'control_toggle')}>
                {pausing ? <Pause size={15} weight="fill" /> : <Play size={15} weight="fill" />}
                {pausing ? 'Pause' : 'Play'}
              </button>
              <button type="button" className="halt" onClick={() => send(AREA, 'control_stop')}>
                <Stop size={15} weight="fill" />
                Stop
              </button>
            </div>
          )}
        </div>
        {lowerArea(view)}
      </div>
    </div>
  );
}
