// The overlay's views of what the shake captured: the title bar with its
// chips and buttons, the address and selection banners, and the card of the
// recognised entity with its one-click actions.
import {
  AppWindow,
  At,
  CalendarBlank,
  CurrencyDollar,
  File,
  Folder,
  Globe,
  Image as ImageIcon,
  ImageBroken,
  Link,
  NotePencil,
  Tag,
  TextAlignLeft,
  X,
} from '@phosphor-icons/react';
import { memo, useEffect, useRef, useState, type ComponentType } from 'react';
import { useStore } from 'zustand';
import { errorText, invoke, isOpenableAddress, openUrl } from '../bridge';
import { overlayStore, type CapturedContext, type DetectedEntity, type EntityAction } from './store';
import styles from './Overlay.module.css';

/** "1 line" or "N lines": a trailing line break counts one more line. */
export function linesLabel(text: string): string {
  const count = text.split(/\r\n|\r|\n/).length;
  return count === 1 ? '1 line' : `${count} lines`;
}

export interface ContextHeaderProps {
  context: CapturedContext | null;
  includeScreenshot: boolean;
  onToggleScreenshot(): void;
  onClose(): void;
  onNewChat?: () => void;
}

export const ContextHeader = memo(function ContextHeader({ context, includeScreenshot, onToggleScreenshot, onClose, onNewChat }: ContextHeaderProps) {
  const appName = context?.app_context?.app_name || context?.window_title || 'Tarvik';
  const selected = context?.selected_text ?? '';
  return (
    <div className={styles.titleBar}>
      <span className={`${styles.contextChip} ${styles.appChip}`} title={context?.window_title ?? undefined}>
        <AppWindow size={14} aria-hidden />
        <span className={styles.chipText}>{appName}</span>
      </span>
      {selected !== '' && (
        <span className={styles.contextChip}>
          <TextAlignLeft size={14} aria-hidden />
          {linesLabel(selected)}
        </span>
      )}
      {context &&
        (context.screenshot_b64 || context.has_image === true ? (
          <button
            type="button"
            className={`${styles.contextChip} ${styles.chipButton} ${includeScreenshot ? '' : styles.chipOff}`}
            aria-pressed={includeScreenshot}
            title="Include the screenshot taken at shake time. In Act mode the agent can still capture the screen itself."
            onClick={onToggleScreenshot}
          >
            {includeScreenshot ? <ImageIcon size={14} aria-hidden /> : <ImageBroken size={14} aria-hidden />}
            {includeScreenshot ? 'Screenshot on' : 'Screenshot off'}
          </button>
        ) : (
          <span className={`${styles.contextChip} ${styles.chipOff}`}>
            <ImageBroken size={14} aria-hidden />
            No screenshot
          </span>
        ))}
      <span className={styles.grow} />
      {onNewChat && (
        // The hint is drawn by the page, not a native tooltip: the button goes
        // away under the pointer when clicked, and a native tooltip would stay.
        <button type="button" className={styles.iconBtn} data-hint="New chat" aria-label="New chat" onClick={onNewChat}>
          <NotePencil size={16} aria-hidden />
        </button>
      )}
      <button type="button" className={styles.iconBtn} title="Close (Esc)" aria-label="Close" onClick={onClose}>
        <X size={14} aria-hidden />
      </button>
    </div>
  );
});

export interface ContextBlockProps {
  context: CapturedContext | null;
  onAsk?: (question: string) => void;
}

const SELECTION_PREVIEW = 90;

export const ContextBlock = memo(function ContextBlock({ context, onAsk }: ContextBlockProps) {
  const [expanded, setExpanded] = useState(false);
  if (!context) return null;
  const app = context.app_context;
  const address = (app?.file_path ?? app?.browser_url) || '';
  const isFile = app?.file_path !== null && app?.file_path !== undefined;
  const selected = context.selected_text ?? '';
  const entity = context.entity ?? null;
  if (selected === '' && address === '' && !entity) return null;
  const characters = Array.from(selected);
  const preview = characters.length > SELECTION_PREVIEW ? `${characters.slice(0, SELECTION_PREVIEW).join('')}…` : selected;
  return (
    <div className={styles.contextBlock}>
      {address !== '' && (
        <div className={styles.banner}>
          {isFile ? <Folder size={14} className={styles.bannerIcon} aria-hidden /> : <Globe size={14} className={styles.bannerIcon} aria-hidden />}
          <span className={styles.bannerText}>{address}</span>
        </div>
      )}
      {selected !== '' && (
        <button
          type="button"
          className={`${styles.banner} ${styles.bannerButton}`}
          aria-expanded={expanded}
          title={expanded ? 'Click to collapse' : 'Click to expand'}
          onClick={() => setExpanded((open) => !open)}
        >
          <TextAlignLeft size={14} className={styles.bannerIcon} aria-hidden />
          <span className={styles.bannerText}>{expanded ? selected : preview}</span>
        </button>
      )}
      {entity && <EntityCard entity={entity} onAsk={onAsk} />}
    </div>
  );
});

const ENTITY_ICONS: Record<string, ComponentType<{ size?: number; className?: string; 'aria-hidden'?: boolean }>> = {
  url: Link,
  email: At,
  date: CalendarBlank,
  file_path: File,
  price: CurrencyDollar,
};

const ENTITY_PREVIEW = 50;

export interface EntityCardProps {
  entity: DetectedEntity;
  onAsk?: (question: string) => void;
}

export function EntityCard({ entity, onAsk }: EntityCardProps) {
  const status = useStore(overlayStore, (state) => state.status);
  const [copiedIndex, setCopiedIndex] = useState<number | null>(null);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(copyTimer.current), []);
  const Icon = ENTITY_ICONS[entity.type] ?? Tag;
  const value = String(entity.value ?? '');
  const characters = Array.from(value);
  const shown = characters.length > ENTITY_PREVIEW ? `${characters.slice(0, ENTITY_PREVIEW).join('')}…` : value;
  const busy = status === 'thinking' || status === 'streaming';
  // Open is offered only for an address the shell opens; if opening fails
  // all the same, the card says why.
  const actions = (entity.actions ?? []).filter(
    (action) => action.tool !== 'open_url' || isOpenableAddress(String(action.args?.url ?? '')),
  );
  const [openProblem, setOpenProblem] = useState<string | null>(null);

  const run = async (action: EntityAction, index: number) => {
    const args = action.args ?? {};
    try {
      switch (action.tool) {
        case 'open_url':
          setOpenProblem(null);
          await openUrl(String(args.url ?? '')).catch((error) => {
            setOpenProblem(errorText(error));
            throw error;
          });
          break;
        case 'copy_to_clipboard':
          await navigator.clipboard.writeText(String(args.text ?? ''));
          // A second copy within the 2 s does not lengthen the time.
          if (copyTimer.current === undefined) {
            setCopiedIndex(index);
            copyTimer.current = setTimeout(() => {
              copyTimer.current = undefined;
              setCopiedIndex(null);
            }, 2000);
          }
          break;
        case 'read_file': {
          const question = `Read the file at path: ${String(args.path ?? '')}`;
          if (onAsk) onAsk(question);
          else await invoke('agent_query', { prompt: question, selectedText: null, screenshotB64: null, contentType: 'unknown' });
          break;
        }
        default:
          break;
      }
    } catch (error) {
      console.error(`[EntityCard] ${action.tool} failed: ${errorText(error)}`);
    }
  };

  return (
    <>
      <div className={styles.entityCard}>
        <Icon size={14} className={styles.entityIcon} aria-hidden />
        <span className={styles.entityValue} title={value}>
          {shown}
        </span>
        {actions.map((action, index) => (
          <button
            key={index}
            type="button"
            className={styles.entityBtn}
            disabled={action.tool === 'read_file' && busy}
            onClick={() => void run(action, index)}
          >
            {copiedIndex === index ? 'Copied' : action.label}
          </button>
        ))}
      </div>
      {openProblem !== null && (
        <p className={`${styles.linkProblem} ${styles.entityProblem}`} role="alert">
          {openProblem}
        </p>
      )}
    </>
  );
}
