// The saved exchanges inside the overlay: browse with the arrow keys, open one
// with Enter or a click, delete one, or clear them all.
import { Code, Image as ImageIcon, Link, TextAlignLeft, Trash } from '@phosphor-icons/react';
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { useStore } from 'zustand';
import { errorText } from '../bridge';
import { historyStore, type SessionEntry } from './historyStore';
import { overlayStore } from './store';
import styles from './Overlay.module.css';

const TYPE_ICONS = { code: Code, text: TextAlignLeft, image: ImageIcon, url: Link } as const;

// Made when the panel first shows a time: a date format loads the script
// engine's calendar and time zone data, which a page that never opens the
// panel need not hold.
let timeFormat: Intl.DateTimeFormat | undefined;

function formatTime(timestamp: string): string {
  const date = new Date(timestamp);
  if (Number.isNaN(date.getTime())) return String(date);
  timeFormat ??= new Intl.DateTimeFormat(undefined, {
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  });
  return timeFormat.format(date);
}

function toolCount(entry: SessionEntry): string {
  const count = Array.isArray(entry.tool_calls) ? entry.tool_calls.length : 0;
  if (count === 0) return '';
  return count === 1 ? '1 tool' : `${count} tools`;
}

export function HistoryPanel({ onClose }: { onClose(): void }) {
  const sessions = useStore(historyStore, (state) => state.sessions);
  const problem = useStore(historyStore, (state) => state.problem);
  const [selected, setSelected] = useState(0);
  const list = useRef<HTMLDivElement>(null);

  useEffect(() => {
    void historyStore.getState().load();
    list.current?.focus();
  }, []);
  useEffect(() => {
    setSelected((index) => (sessions.length === 0 ? 0 : Math.min(index, sessions.length - 1)));
  }, [sessions.length]);

  const open = (entry: SessionEntry) => {
    overlayStore.getState().loadSession(entry.response, entry.query);
    onClose();
  };
  const remove = (entry: SessionEntry) => {
    historyStore
      .getState()
      .deleteSession(entry.id)
      .catch((error) => console.warn(`[HistoryPanel] delete_session failed: ${errorText(error)}`));
  };

  const onKeyDown = (event: KeyboardEvent) => {
    const count = sessions.length;
    if (count === 0) return;
    switch (event.key) {
      case 'ArrowUp':
        setSelected((index) => (index <= 0 ? count - 1 : index - 1));
        break;
      case 'ArrowDown':
        setSelected((index) => (index >= count - 1 ? 0 : index + 1));
        break;
      case 'Enter':
        if (sessions[selected]) open(sessions[selected]);
        break;
      case 'Delete':
      case 'Backspace':
        if (sessions[selected]) {
          remove(sessions[selected]);
          setSelected((index) => Math.max(0, Math.min(index, count - 2)));
        }
        break;
      case 'Escape':
        onClose();
        break;
      default:
        return;
    }
    event.preventDefault();
    // Escape here is the panel's: the overlay must not hide as well.
    event.stopPropagation();
  };

  return (
    <div className={styles.historyFull}>
      <div className={styles.historyHeader}>
        <span className={styles.historyTitle}>Session History</span>
        <div className={styles.historyHeaderBtns}>
          {sessions.length > 0 && !problem && (
            <button type="button" className={styles.historyClearBtn} onClick={() => void historyStore.getState().clearAll()}>
              Clear all
            </button>
          )}
          <button type="button" className={styles.historyCloseBtn} onClick={onClose}>
            Back
          </button>
        </div>
      </div>
      <div ref={list} className={styles.historyList} tabIndex={0} onKeyDown={onKeyDown}>
        {problem ? (
          <div className={styles.historyEmpty} role="alert">
            {problem}
          </div>
        ) : sessions.length === 0 ? (
          <div className={styles.historyEmpty}>No sessions yet</div>
        ) : (
          sessions.map((entry, index) => {
            const Icon = TYPE_ICONS[entry.content_type as keyof typeof TYPE_ICONS] ?? TextAlignLeft;
            const tools = toolCount(entry);
            return (
              <div
                key={entry.id}
                role="button"
                tabIndex={-1}
                className={`${styles.historyEntry} ${index === selected ? styles.historyEntryActive : ''}`}
                onMouseEnter={() => setSelected(index)}
                onClick={() => open(entry)}
              >
                <Icon size={16} aria-label={String(entry.content_type)} />
                <div className={styles.historyBody}>
                  <div className={styles.historyQuery}>{entry.query}</div>
                  <div className={styles.historyMeta}>
                    <span className={styles.historyTime}>{formatTime(entry.timestamp)}</span>
                    {tools !== '' && <span>{tools}</span>}
                  </div>
                  {entry.context_preview && <div className={styles.historyPreview}>{entry.context_preview}</div>}
                </div>
                <button
                  type="button"
                  className={styles.historyDeleteBtn}
                  title="Delete"
                  aria-label="Delete session"
                  onClick={(event) => {
                    event.stopPropagation();
                    remove(entry);
                  }}
                >
                  <Trash size={14} aria-hidden />
                </button>
              </div>
            );
          })
        )}
      </div>
    </div>
  );
}
