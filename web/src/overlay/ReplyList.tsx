// The conversation: the user's questions, the finished replies, the reply
// still streaming, and Insert, Copy and Report for the last reply.
import { ArrowSquareIn, Check, CircleNotch, Copy, Flag } from '@phosphor-icons/react';
import { memo, useEffect, useMemo, useRef, useState } from 'react';
import { errorText, invoke } from '../bridge';
import { cleanResponse, textToInsert } from './cleaning';
import { handleAnswerLink, renderMarkdown, splitSettled } from './markdown';
import type { Message, Status } from './store';
import styles from './Overlay.module.css';

export interface ReplyListProps {
  messages: Message[];
  response: string;
  status: Status;
  cleanResponses?: boolean;
}

/**
 * The latest value, taken over at most once per animation frame: a stream of
 * many small chunks costs one render per frame, not one per chunk.
 */
function useFrameText(value: string): string {
  const [shown, setShown] = useState(value);
  const latest = useRef(value);
  latest.current = value;
  const pending = useRef(0);
  useEffect(() => {
    // An emptied reply goes at once, so a new one never starts with the old text.
    if (value === '') {
      cancelAnimationFrame(pending.current);
      pending.current = 0;
      setShown('');
      return;
    }
    // One frame at a time: it takes whatever text is latest when it comes.
    if (pending.current !== 0) return;
    pending.current = requestAnimationFrame(() => {
      pending.current = 0;
      setShown(latest.current);
    });
  }, [value]);
  useEffect(() => () => cancelAnimationFrame(pending.current), []);
  return shown;
}

const ReplyBody = memo(function ReplyBody({ text, clean }: { text: string; clean: boolean }) {
  const html = useMemo(() => renderMarkdown(clean ? cleanResponse(text) : text), [text, clean]);
  return <div className={styles.markdown} dangerouslySetInnerHTML={{ __html: html }} />;
});

const Segment = memo(function Segment({ text }: { text: string }) {
  const html = useMemo(() => renderMarkdown(text), [text]);
  return <div className={styles.segment} dangerouslySetInnerHTML={{ __html: html }} />;
});

/**
 * The reply still streaming. Its settled paragraphs are rendered once each
 * and only the growing tail again, so a long answer costs the same per frame
 * at its end as at its start. Cleaning looks at the whole answer, so with
 * cleaning on the whole text is rendered each time.
 */
const LiveBody = memo(function LiveBody({ text, clean }: { text: string; clean: boolean }) {
  const cleanedHtml = useMemo(() => (clean ? renderMarkdown(cleanResponse(text)) : ''), [text, clean]);
  const parts = useMemo(() => (clean ? null : splitSettled(text)), [text, clean]);
  if (!parts) return <div className={styles.markdown} dangerouslySetInnerHTML={{ __html: cleanedHtml }} />;
  return (
    <div className={styles.markdown}>
      {parts.settled.map((segment, index) => (
        <Segment key={index} text={segment} />
      ))}
      <Segment key={parts.settled.length} text={parts.tail} />
    </div>
  );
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
  // The live reply renders from a copy taken at most once per animation frame,
  // so a fast stream costs one render a frame, not one per chunk.
  const liveText = useFrameText(response);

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
          <LiveBody text={liveText} clean={cleanResponses} />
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
