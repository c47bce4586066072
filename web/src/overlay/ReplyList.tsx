// The conversation: the user's questions, the finished replies, the reply
// still streaming, and Insert, Copy and Report for the last reply.
import { ArrowSquareIn, Check, CircleNotch, Copy, Flag } from '@phosphor-icons/react';
import { memo, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { errorText, invoke } from '../bridge';
import { cleanResponse, textToInsert } from './cleaning';
import { BlockRenderer, handleAnswerLink } from './markdown';
import type { Message, Status } from './store';
import styles from './Overlay.module.css';

export interface ReplyListProps {
  messages: Message[];
  response: string;
  status: Status;
  cleanResponses?: boolean;
}

// The renderer of the reply that streamed last: the finished message that
// takes its place starts from its blocks instead of rendering them again.
let streamedLast: BlockRenderer | null = null;

function rendererFor(text: string): BlockRenderer {
  const streamed = streamedLast;
  if (streamed && streamed.text === text) {
    streamedLast = null;
    return streamed;
  }
  return new BlockRenderer();
}

// How much more of a streaming reply one frame renders when the reply is far
// ahead of what shows (a burst of chunks): the rest follows in the next
// frames, so no frame waits for a whole long answer to render.
const LIVE_STEP = 2500;

/**
 * A reply's Markdown in one element. The streaming reply and the finished
 * message both render here, block by block: a block whose HTML did not change
 * keeps its nodes, so a growing reply replaces only its open end.
 */
const MarkdownView = memo(function MarkdownView({ text, live }: { text: string; live: boolean }) {
  const container = useRef<HTMLDivElement>(null);
  const renderer = useRef<BlockRenderer | null>(null);
  const shown = useRef<{ html: string; nodes: ChildNode[] }[]>([]);
  const shownLength = useRef(0);
  const [catchUp, setCatchUp] = useState(0);
  useLayoutEffect(() => {
    const element = container.current;
    if (!element) return;
    let cleanup: (() => void) | undefined;
    renderer.current ??= rendererFor(text);
    let part = text;
    if (live && text.length > shownLength.current + LIVE_STEP) {
      part = text.slice(0, shownLength.current + LIVE_STEP);
      const frame = requestAnimationFrame(() => setCatchUp((count) => count + 1));
      cleanup = () => cancelAnimationFrame(frame);
    }
    shownLength.current = part.length;
    if (live) streamedLast = renderer.current;
    const blocks = renderer.current.render(part);
    const before = shown.current;
    let same = 0;
    while (same < before.length && same < blocks.length && before[same].html === blocks[same]) same++;
    for (const block of before.slice(same)) for (const node of block.nodes) node.remove();
    const next = before.slice(0, same);
    const template = document.createElement('template');
    for (const html of blocks.slice(same)) {
      template.innerHTML = html;
      const nodes = [...template.content.childNodes];
      element.append(...nodes);
      next.push({ html, nodes });
    }
    shown.current = next;
    return cleanup;
  }, [text, live, catchUp]);
  return <div ref={container} className={styles.markdown} />;
});

const ReplyBody = memo(function ReplyBody({ text, clean, live = false }: { text: string; clean: boolean; live?: boolean }) {
  return <MarkdownView text={clean ? cleanResponse(text) : text} live={live} />;
});

function lastReplyOf(messages: Message[]): string | undefined {
  for (let i = messages.length - 1; i >= 0; i--) if (messages[i].role === 'assistant') return messages[i].content;
  return undefined;
}

export const ReplyList = memo(function ReplyList({ messages, response, status, cleanResponses = false }: ReplyListProps) {
  const [copied, setCopied] = useState(false);
  const [inserting, setInserting] = useState(false);
  const insertingNow = useRef(false);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const endMarker = useRef<HTMLDivElement>(null);
  // The store takes a stream's chunks in at most once per animation frame.
  const liveText = response;

  useEffect(() => () => clearTimeout(copiedTimer.current), []);
  useEffect(() => {
    const frame = requestAnimationFrame(() => endMarker.current?.scrollIntoView?.({ behavior: 'instant', block: 'end' }));
    return () => cancelAnimationFrame(frame);
  }, [liveText, messages.length]);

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

  const fading = messages.length > 0 || response !== '';
  return (
    <div
      className={`${styles.responseArea} ${fading ? styles.fadeIn : ''}`}
      onClick={handleAnswerLink}
      onAuxClick={handleAnswerLink}
      onContextMenu={handleAnswerLink}
    >
      {messages.map((message, index) =>
        message.role === 'user' ? (
          <div key={index} className={styles.userBubbleWrap}>
            <div className={styles.userBubble}>{message.content}</div>
          </div>
        ) : (
          <div key={index} className={styles.assistantTurn}>
            <ReplyBody text={message.content} clean={cleanResponses} />
          </div>
        ),
      )}
      {status === 'thinking' && response === '' && (
        <div className={styles.thinking}>
          <CircleNotch size={16} className={styles.spinning} aria-hidden />
          Thinking
        </div>
      )}
      {response !== '' && (
        <div className={`${styles.assistantTurn} ${styles.liveReply}`}>
          <ReplyBody text={liveText} clean={cleanResponses} live={status === 'streaming' || status === 'thinking'} />
          {status === 'streaming' && <span className={styles.cursor} aria-hidden />}
        </div>
      )}
      {showActions && (
        <div className={styles.responseActions}>
          <button
            type="button"
            className={`${styles.copyBtn} ${styles.insertBtn}`}
            title="Insert only the text to paste at your cursor"
            disabled={inserting}
            onClick={() => void insert()}
          >
            <ArrowSquareIn size={14} aria-hidden />
            {inserting ? 'Inserting…' : 'Insert'}
          </button>
          <button type="button" className={styles.copyBtn} title="Copy response" onClick={() => void copy()}>
            {copied ? <Check size={14} aria-hidden /> : <Copy size={14} aria-hidden />}
            {copied ? 'Copied' : 'Copy'}
          </button>
          <button type="button" className={styles.reportBtn} title="Report this reply" aria-label="Report this reply" onClick={report}>
            <Flag size={14} aria-hidden />
          </button>
        </div>
      )}
      <div ref={endMarker} />
    </div>
  );
});
