// The conversation: the user's questions, the finished replies, the reply
// still streaming, and Insert, Copy and Report for the last reply.
import { ArrowSquareIn, Check, CircleNotch, Copy, Flag } from '@phosphor-icons/react';
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent } from 'react';
import { errorText, invoke } from '../bridge';
import { cleanResponse, textToInsert } from './cleaning';
import { BlockRenderer, commonStartLength, handleAnswerLink } from './markdown';
import type { Message, Status } from './store';
import styles from './Overlay.module.css';

export interface ReplyListProps {
  messages: Message[];
  response: string;
  status: Status;
  /** A sentence about the last turn shown under its reply (why it was not saved), or ''. */
  note?: string;
  /** Why the last turn failed, shown as plain text under its reply, or ''. */
  error?: string;
  cleanResponses?: boolean;
  /**
   * Under the history panel: kept as it is, laid out, out of the keyboard's
   * and assistive technology's way. Any change of style to the whole list
   * would cost it all to be styled again when it shows.
   */
  hidden?: boolean;
}

/** A reply's rendering: its renderer and the nodes of each block it shows. */
interface Rendering {
  renderer: BlockRenderer;
  shown: { html: string; nodes: ChildNode[] }[];
}

// Long replies are rendered a part at a time, as many parts as fit in this
// much of a frame, shared by every reply; the rest follows in the next
// frames. Frames stay short whether a burst of chunks or a finished reply of
// 100 KB comes in (or several, when the list comes back), and a key press
// waits for one frame's share at most.
const FRAME_BUDGET_MS = 10;
/** How long the sentence about a link that could not be opened stays. */
const LINK_PROBLEM_MS = 6000;
const PART = 1000;

/** Where the part of `text` that starts at `from` ends: at a paragraph's end when one is near. */
function partEnd(text: string, from: number): number {
  if (text.length - from <= PART) return text.length;
  const paragraph = text.indexOf('\n\n', from + PART / 2);
  if (paragraph >= 0 && paragraph < from + 2 * PART) return paragraph + 2;
  const line = text.indexOf('\n', from + PART);
  return line >= 0 && line < from + 2 * PART ? line + 1 : from + PART;
}

/** Renders on until `deadline` (at least one part); answers whether more is left. */
type Work = (deadline: number) => boolean;
const waiting = new Set<Work>();
let frame = 0;
let taskDeadline = 0;
let taskBudgetOpen = false;

/** The end of this task's share: the first work of a task opens it. */
function deadlineOfThisTask(): number {
  if (!taskBudgetOpen) {
    taskBudgetOpen = true;
    taskDeadline = performance.now() + FRAME_BUDGET_MS;
    queueMicrotask(() => {
      taskBudgetOpen = false;
    });
  }
  return taskDeadline;
}

function runFrame() {
  frame = 0;
  const deadline = deadlineOfThisTask();
  let first = true;
  for (const work of [...waiting]) {
    if (!first && performance.now() >= deadline) break;
    first = false;
    if (!work(deadline)) waiting.delete(work);
  }
  if (waiting.size > 0) frame = requestAnimationFrame(runFrame);
}

/** Renders now what this task's share allows; the rest in the frames to come. */
function requestWork(work: Work) {
  if (waiting.has(work)) return;
  const deadline = deadlineOfThisTask();
  if (performance.now() < deadline && !work(deadline)) return;
  waiting.add(work);
  if (frame === 0) frame = requestAnimationFrame(runFrame);
}

function dropWork(work: Work) {
  waiting.delete(work);
  if (waiting.size === 0 && frame !== 0) {
    cancelAnimationFrame(frame);
    frame = 0;
  }
}

/**
 * A reply's Markdown in one element. The streaming reply and the finished
 * message both render here, block by block: a block whose HTML did not change
 * keeps its nodes, so a growing reply replaces only its open end.
 * `onGrow` hears every change to what shows.
 */
const MarkdownView = memo(function MarkdownView({ text, onGrow }: { text: string; onGrow?: () => void }) {
  const container = useRef<HTMLDivElement>(null);
  const latest = useRef({ text, onGrow });
  latest.current = { text, onGrow };
  const work = useRef<Work | null>(null);
  useLayoutEffect(() => {
    const element = container.current;
    if (!element) return;
    // Nodes of an earlier mounting (the development build mounts twice) go.
    element.replaceChildren();
    const rendering: Rendering = { renderer: new BlockRenderer(), shown: [] };
    const { renderer } = rendering;
    const renderPart: Work = (deadline) => {
      const wanted = latest.current.text;
      do {
        const from = commonStartLength(renderer.text, wanted);
        renderer.renderOnly(wanted.slice(0, partEnd(wanted, from)));
      } while (renderer.text.length < wanted.length && performance.now() < deadline);
      // Only the blocks from the first changed one on are looked at.
      const shown = rendering.shown;
      let same = Math.min(renderer.takeFirstChanged(), shown.length);
      while (same < shown.length && same < renderer.blockCount && shown[same].html === renderer.htmlOf(same)) same++;
      for (let index = same; index < shown.length; index++) for (const node of shown[index].nodes) node.remove();
      shown.length = same;
      const template = document.createElement('template');
      for (let index = same; index < renderer.blockCount; index++) {
        const html = renderer.htmlOf(index);
        // Never the text of a missing value ("undefined") in place of a block.
        template.innerHTML = typeof html === 'string' ? html : '';
        const nodes = [...template.content.childNodes];
        element.append(...nodes);
        shown.push({ html, nodes });
      }
      latest.current.onGrow?.();
      return renderer.text !== wanted;
    };
    work.current = renderPart;
    return () => {
      dropWork(renderPart);
      work.current = null;
    };
  }, []);
  useLayoutEffect(() => {
    if (work.current) requestWork(work.current);
  }, [text]);
  return <div ref={container} className={styles.markdown} />;
});

const ReplyBody = memo(function ReplyBody({ text, clean, onGrow }: { text: string; clean: boolean; onGrow?: () => void }) {
  const shown = useMemo(() => (clean ? cleanResponse(text) : text), [text, clean]);
  return <MarkdownView text={shown} onGrow={onGrow} />;
});

function lastReplyOf(messages: Message[]): string | undefined {
  for (let i = messages.length - 1; i >= 0; i--) if (messages[i].role === 'assistant') return messages[i].content;
  return undefined;
}

export const ReplyList = memo(function ReplyList({
  messages,
  response,
  status,
  note = '',
  error = '',
  cleanResponses = false,
  hidden = false,
}: ReplyListProps) {
  const [copied, setCopied] = useState(false);
  const [inserting, setInserting] = useState(false);
  const insertingNow = useRef(false);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const endMarker = useRef<HTMLDivElement>(null);
  // The store takes a stream's chunks in at most once per animation frame.
  const liveText = response;

  // The end of the list in view at the next frame, after whatever grew.
  const scrollFrame = useRef(0);
  const scrollToEnd = useCallback(() => {
    cancelAnimationFrame(scrollFrame.current);
    scrollFrame.current = requestAnimationFrame(() =>
      endMarker.current?.scrollIntoView?.({ behavior: 'instant', block: 'end' }),
    );
  }, []);
  useEffect(() => () => clearTimeout(copiedTimer.current), []);
  useEffect(() => () => cancelAnimationFrame(scrollFrame.current), []);
  useEffect(scrollToEnd, [liveText, messages.length, note, error, hidden, scrollToEnd]);

  const lastReply = lastReplyOf(messages);
  const showActions = lastReply !== undefined && (status === 'done' || status === 'error');

  const insert = async () => {
    if (!lastReply || insertingNow.current) return;
    insertingNow.current = true;
    setInserting(true);
    try {
      await invoke('insert_text', { text: textToInsert(lastReply) });
    } catch (error) {
      console.error('Insert failed:', errorText(error));
    } finally {
      insertingNow.current = false;
      setInserting(false);
    }
  };

  const copy = async () => {
    if (!lastReply) return;
    try {
      await navigator.clipboard.writeText(cleanResponses ? cleanResponse(lastReply) : lastReply);
      setCopied(true);
      clearTimeout(copiedTimer.current);
      copiedTimer.current = setTimeout(() => setCopied(false), 2000);
    } catch (error) {
      console.error(`[ReplyList] copy failed: ${errorText(error)}`);
    }
  };

  const report = () => {
    invoke('report_reply', { text: lastReply ?? '' }).catch((error) =>
      console.error(`[ReplyList] report_reply failed: ${errorText(error)}`),
    );
  };

  // A link that could not be opened says so under the replies for a while.
  const [linkProblem, setLinkProblem] = useState<string | null>(null);
  const linkProblemTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(linkProblemTimer.current), []);
  const onAnswerLink = useCallback((event: MouseEvent) => {
    handleAnswerLink(event, (sentence) => {
      setLinkProblem(sentence);
      clearTimeout(linkProblemTimer.current);
      linkProblemTimer.current = setTimeout(() => setLinkProblem(null), LINK_PROBLEM_MS);
    });
  }, []);

  const fading = messages.length > 0 || response !== '';
  return (
    <div
      className={`${styles.responseArea} ${fading ? styles.fadeIn : ''}`}
      aria-hidden={hidden || undefined}
      onClick={onAnswerLink}
      onAuxClick={onAnswerLink}
      onContextMenu={onAnswerLink}
    >
      {/* The reply still streaming stands where its message will be, so
          when it ends the message is the same element and nothing renders
          again. */}
      {(response !== '' ? [...messages, { role: 'assistant', content: liveText }] : messages).map((message, index) => {
        if (message.role === 'user')
          return (
            <div key={index} className={styles.userBubbleWrap}>
              <div className={styles.userBubble}>{message.content}</div>
            </div>
          );
        const live = index === messages.length;
        return (
          <div key={index} className={`${styles.assistantTurn} ${live ? styles.liveReply : ''}`}>
            <ReplyBody text={message.content} clean={cleanResponses} onGrow={scrollToEnd} />
            {/* Every reply keeps the caret's place, shown only while its
                reply streams: a long reply's lines then keep their width when
                it ends, instead of all of them being laid out again. */}
            <span className={`${styles.cursor} ${live && status === 'streaming' ? '' : styles.cursorResting}`} aria-hidden />
          </div>
        );
      })}
      {status === 'thinking' && response === '' && (
        <div className={styles.thinking}>
          <CircleNotch size={16} className={styles.spinning} aria-hidden />
          Thinking
        </div>
      )}
      {linkProblem !== null && (
        <p className={styles.linkProblem} role="alert">
          {linkProblem}
        </p>
      )}
      {/* Text, never Markdown: whatever a server put in its message shows
          as the characters it is. */}
      {error !== '' && (
        <p className={styles.turnError} role="alert" data-turn-error="">
          {error.split('\n').map((sentence, index) => (
            <span key={index} className={styles.turnErrorLine}>
              Error: {sentence}
            </span>
          ))}
        </p>
      )}
      {note !== '' && (
        <p className={styles.turnNote} role="status">
          {note}
        </p>
      )}
      {showActions && (
        <div className={styles.responseActions}>
          <button
            type="button"
            className={`${styles.copyBtn} ${styles.insertBtn}`}
            tabIndex={hidden ? -1 : undefined}
            title="Insert only the text to paste at your cursor"
            disabled={inserting}
            onClick={() => void insert()}
          >
            <ArrowSquareIn size={14} aria-hidden />
            {inserting ? 'Inserting…' : 'Insert'}
          </button>
          <button
            type="button"
            className={styles.copyBtn}
            tabIndex={hidden ? -1 : undefined}
            title="Copy response"
            onClick={() => void copy()}
          >
            {copied ? <Check size={14} aria-hidden /> : <Copy size={14} aria-hidden />}
            {copied ? 'Copied' : 'Copy'}
          </button>
          <button
            type="button"
            className={styles.reportBtn}
            tabIndex={hidden ? -1 : undefined}
            title="Report this reply"
            aria-label="Report this reply"
            onClick={report}
          >
            <Flag size={14} aria-hidden />
          </button>
        </div>
      )}
      <div ref={endMarker} />
    </div>
  );
});
