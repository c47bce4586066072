// The overlay window's view: the title bar with the captured context, the
// quick actions, the conversation with its tool activity and approvals, the
// history panel and the input bar. It decides which assistant answers a
// question, sends the question to the core, and keeps the window's height in
// step with what it shows.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { errorText, getCurrentWindow, invoke, listen, ownSubscription, send } from '../bridge';
import { ContextBlock, ContextHeader } from './ContextViews';
import { HistoryPanel } from './HistoryPanel';
import { AGENT_NAMES } from './input';
import { InputBar, QuickActions, type InputBarControls } from './InputBar';
import { ReplyList } from './ReplyList';
import { overlayStore, type CapturedContext, type Message } from './store';
import type { Permissions } from '../settings/account';
import { ACCESS_FIXES, ACCESS_RESTART, missingAccess } from '../settings/desktopAccess';
import { ApprovalCard, ToolLog } from './ToolActivity';
import { captureOf, screenshotOf } from './capture';
import { flushChunks, useShakeOverlay } from './useShakeOverlay';
import { onWindowVisibility } from './visibility';
import { DRAWN_ATTRIBUTE, keepKeyboardOnEmptyPresses } from './presses';
import styles from './Overlay.module.css';

/** The keys of the user's settings that the overlay reads. */
export interface OverlaySettings {
  agent?: string;
  default_model?: string;
  quick_actions_enabled?: boolean;
  clean_responses?: boolean;
  [other: string]: unknown;
}

export const HEIGHT_EXPANDED = 460;
export const HEIGHT_QUICK_ACTIONS = 190;
export const HEIGHT_COMPACT = 152;
const EMERGE_MS = 500;
// How long the overlay stays hidden, with nothing running, before the page
// lets go of what it no longer shows.
export const REST_MS = 30000;

const log = (...parts: unknown[]) => console.log('[Overlay]', ...parts);

/** Subscribes while the view is mounted; unmounting removes it, also when confirmed late. */
function useSubscription<T>(event: string, receive: (payload: T) => void) {
  const latest = useRef(receive);
  latest.current = receive;
  useEffect(() => {
    const remove = ownSubscription(
      listen<T>(event, (record) => latest.current(record.payload)),
      `[Overlay] could not listen to "${event}"`,
    );
    return remove;
  }, [event]);
}

export function Overlay() {
  const { status, mode, response, conversationMessages, context, model, toolCalls, approval, turnNote, turnError } = useShakeOverlay();
  const [input, setInput] = useState('');
  const [settings, setSettings] = useState<OverlaySettings | null>(null);
  const [actToggle, setActToggle] = useState(false);
  const [historyOpen, setHistoryOpen] = useState(false);
  // What the desktop does not let Tarvik do, shown once in the page's life.
  const [bannerMissing, setBannerMissing] = useState<(keyof Permissions)[] | null>(null);
  const bannerSeen = useRef(false);
  const [includeScreenshot, setIncludeScreenshot] = useState(true);
  const lastAgentConversation = useRef<Message | null>(null);
  const lastAgentContext = useRef<CapturedContext | null>(null);
  const [shakeCount, setShakeCount] = useState(0);
  const [emerging, setEmerging] = useState(false);
  const emergeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const [recording, setRecording] = useState(false);
  const inputBar = useRef<InputBarControls>(null);
  const [asleep, setAsleep] = useState(false);
  const restTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const busy = status === 'thinking' || status === 'streaming';
  const agentId = settings?.agent && settings.agent !== 'builtin' ? settings.agent : undefined;
  const agentName = agentId !== undefined ? (AGENT_NAMES[agentId] ?? agentId) : undefined;
  const agent = useMemo(() => (agentName !== undefined ? { name: agentName } : undefined), [agentName]);
  const quickActions = Array.isArray(context?.quick_actions) ? context.quick_actions : [];
  const quickActionsShow =
    !historyOpen &&
    mode === 'chip' &&
    status === 'idle' &&
    response === '' &&
    settings?.quick_actions_enabled === true &&
    quickActions.length > 0;
  const expanded = historyOpen || status !== 'idle' || response !== '' || conversationMessages.length > 0;
  const height = expanded ? HEIGHT_EXPANDED : quickActionsShow ? HEIGHT_QUICK_ACTIONS : HEIGHT_COMPACT;

  // Settings and the model, once at mount.
  useEffect(() => {
    let live = true;
    (async () => {
      let configured = '';
      try {
        const config = await invoke<OverlaySettings>('get_config');
        if (!live) return;
        setSettings(config);
        configured = typeof config?.default_model === 'string' ? config.default_model.trim() : '';
        if (configured !== '') overlayStore.getState().setModel(configured);
      } catch (error) {
        console.error(`[Overlay] get_config failed: ${errorText(error)}`);
        return;
      }
      try {
        const models = await invoke<string[]>('list_models');
        if (!live || !Array.isArray(models) || models.length === 0) return;
        const listed = models.some((name) => String(name).toLowerCase() === configured.toLowerCase());
        if (configured === '' || !listed) overlayStore.getState().setModel(String(models[0]));
      } catch (error) {
        console.warn(`[Overlay] list_models failed: ${errorText(error)}`);
      }
    })();
    return () => {
      live = false;
    };
  }, []);

  useSubscription<{ default_model?: unknown } | null>('config-updated', (payload) => {
    const chosen = typeof payload?.default_model === 'string' ? payload.default_model.trim() : '';
    if (chosen !== '') overlayStore.getState().setModel(chosen);
    invoke<OverlaySettings>('get_config').then(setSettings, (error) =>
      console.error(`[Overlay] get_config failed: ${errorText(error)}`),
    );
  });
  // The core keeps what the desktop allows; the overlay asks for it when it
  // mounts (the core's start-up event comes before any page listens) and
  // again when the event arrives.
  const learnAccess = useCallback((fromEvent: boolean) => {
    invoke<Permissions>('mac_permissions').then(
      (state) => {
        const missing = missingAccess(state);
        if (missing.length === 0 || bannerSeen.current) return;
        bannerSeen.current = true;
        setBannerMissing(missing);
      },
      (error) => {
        console.error(`[Overlay] mac_permissions failed: ${errorText(error)}`);
        if (!fromEvent || bannerSeen.current) return;
        bannerSeen.current = true;
        setBannerMissing(['accessibility']);
      },
    );
  }, []);
  useEffect(() => learnAccess(false), [learnAccess]);
  useSubscription('macos-accessibility-needed', () => learnAccess(true));
  useSubscription('shake-detected', () => {
    setShakeCount((count) => count + 1);
    inputBar.current?.focusField();
  });
  useSubscription('control-finished', () => {
    setEmerging(true);
    clearTimeout(emergeTimer.current);
    emergeTimer.current = setTimeout(() => setEmerging(false), EMERGE_MS);
  });
  useEffect(() => () => clearTimeout(emergeTimer.current), []);

  // A new capture brings its screenshot back in.
  const capture = captureOf(context);
  useEffect(() => setIncludeScreenshot(true), [capture]);

  // The window's height, also after every shake so a newly shown overlay gets it.
  useEffect(() => {
    send('Overlay', 'resize_overlay', { height });
  }, [height, context, shakeCount]);

  // A hidden overlay records nothing: whoever hides it ends voice input. Each
  // showing gives the text field the keyboard, as a summoned prompt should.
  // Hidden for a while with nothing running, the page lets go of what it no
  // longer shows: the conversation's rendered replies (drawn again when the
  // overlay comes back) and its copy of the captured screenshot (the core
  // keeps the capture, and a question asks it for the screenshot).
  useEffect(() => {
    const remove = onWindowVisibility((shown) => {
      clearTimeout(restTimer.current);
      if (shown) {
        setAsleep(false);
        inputBar.current?.focusField();
        return;
      }
      inputBar.current?.discardVoice();
      restTimer.current = setTimeout(() => {
        const store = overlayStore.getState();
        if (store.status === 'thinking' || store.status === 'streaming') return;
        setAsleep(true);
        if (store.context?.screenshot_b64) store.setContext({ ...store.context, screenshot_b64: null });
      }, REST_MS);
    });
    return () => {
      remove();
      clearTimeout(restTimer.current);
    };
  }, []);

  // A press where nothing is drawn leaves the text field the keyboard.
  useEffect(() => keepKeyboardOnEmptyPresses(window, () => inputBar.current?.focusField()), []);

  const hide = useCallback(() => {
    inputBar.current?.discardVoice();
    send('Overlay', 'hide_overlay');
  }, []);

  // Losing the focus hides the overlay, unless it is recording or answering.
  const recordingRef = useRef(recording);
  recordingRef.current = recording;
  useEffect(() => {
    const remove = ownSubscription(
      getCurrentWindow().onFocusChanged(({ payload: focused }) => {
        const status = overlayStore.getState().status;
        const processing = status === 'thinking' || status === 'streaming';
        const isRecording = recordingRef.current;
        log('Focus changed:', focused, 'isRecording:', isRecording, 'isProcessing:', processing);
        if (!focused && !isRecording && !processing) hide();
      }),
      '[Overlay] could not follow the focus',
    );
    return remove;
  }, [hide]);

  // Escape hides (or only closes the history panel); Command or Control with H toggles it.
  const historyOpenRef = useRef(historyOpen);
  historyOpenRef.current = historyOpen;
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        if (historyOpenRef.current) {
          setHistoryOpen(false);
          inputBar.current?.focusField();
        } else hide();
      } else if ((event.metaKey || event.ctrlKey) && (event.key === 'h' || event.key === 'H')) {
        event.preventDefault();
        if (historyOpenRef.current) inputBar.current?.focusField();
        setHistoryOpen((open) => !open);
      }
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [hide]);

  /**
   * Sends a question. `fromCard` marks the entity card's read-file question,
   * which the built-in assistant answers as an agent turn with its tools.
   */
  const submit = (text: string, fromCard = false) => {
    log('Submitting query:', text);
    flushChunks();
    const store = overlayStore.getState();
    setInput('');
    store.setStatus('thinking');
    setHistoryOpen(false);
    store.clearResponse();
    const history = store.conversationMessages;
    store.addUserMessage(text);

    const current = overlayStore.getState().context;
    const contentType = (current?.content_type as string | null | undefined) || 'unknown';
    const preview = Array.from(current?.selected_text ?? '').slice(0, 80).join('');
    const screenshot = () => screenshotOf(current, includeScreenshot);
    const selectedText = current?.selected_text ?? null;
    const windowTitle = current?.window_title ?? null;
    const appContext = current?.app_context ?? null;

    let pending: Promise<unknown>;
    if (fromCard && agentId === undefined) {
      store.setMode('ask');
      pending = invoke('agent_query', { prompt: text, selectedText: null, screenshotB64: null, contentType: 'unknown' });
    } else if (actToggle) {
      store.setMode('act');
      pending = invoke('control_start', {
        task: { prompt: text, history, selectedText, windowTitle, appContext, contentType },
      });
    } else if (agentId !== undefined) {
      store.setMode('act');
      const hasReply = history.some((message) => message.role === 'assistant');
      const newSession = !hasReply || history[0] !== lastAgentConversation.current;
      const newContext = current !== null && captureOf(current) !== captureOf(lastAgentContext.current);
      lastAgentConversation.current = overlayStore.getState().conversationMessages[0] ?? null;
      lastAgentContext.current = current;
      pending = screenshot().then((screenshotB64) =>
        invoke('external_query', {
          prompt: text,
          newSession,
          newContext,
          selectedText,
          screenshotB64,
          windowTitle,
          appContext,
          contentType,
        }),
      );
    } else {
      log('Stream query invoke, model:', store.model, 'history:', history.length);
      store.setMode('ask');
      const model = overlayStore.getState().model;
      pending = screenshot().then((shot) =>
        invoke('stream_query', {
          prompt: text,
          query: text,
          model,
          images: shot ? [shot] : undefined,
          conversationHistory: history,
          contentType,
          contextPreview: preview,
        }),
      );
    }
    pending.catch((error) => {
      const sentence = errorText(error);
      console.error(`[Overlay] Query failed: ${sentence}`);
      const now = overlayStore.getState();
      // A streamed answer that failed has already said why through "ai-error".
      if (now.status === 'error' && now.turnError !== '') return;
      now.setStatus('error');
      now.addTurnError(sentence);
    });
  };

  const stop = () => {
    overlayStore.getState().setApproval(null);
    send('Overlay', 'cancel_agent', { discard: false });
    send('Overlay', 'control_stop');
  };

  const newChat = () => {
    flushChunks();
    const kept = overlayStore.getState().context;
    send('Overlay', 'cancel_agent', { discard: true });
    const store = overlayStore.getState();
    store.reset();
    if (kept) {
      store.setContext(kept);
      const quick = Array.isArray(kept.quick_actions) ? kept.quick_actions : [];
      if (quick.length === 0) store.setMode('ask');
    }
    lastAgentConversation.current = null;
    lastAgentContext.current = null;
    setHistoryOpen(false);
    setInput('');
    inputBar.current?.focusField();
  };

  // Stable callbacks, so the title bar and the input bar do not render again
  // for every chunk of a streaming answer.
  const latest = useRef({ submit, stop, newChat });
  latest.current = { submit, stop, newChat };
  const stableSubmit = useCallback((text: string) => latest.current.submit(text), []);
  const askFromCard = useCallback((text: string) => latest.current.submit(text, true), []);
  const stableStop = useCallback(() => latest.current.stop(), []);
  const stableNewChat = useCallback(() => latest.current.newChat(), []);
  const toggleScreenshot = useCallback(() => setIncludeScreenshot((on) => !on), []);
  const toggleAct = useCallback(() => setActToggle((on) => !on), []);
  const toggleHistory = useCallback(() => {
    if (historyOpenRef.current) inputBar.current?.focusField();
    setHistoryOpen((open) => !open);
  }, []);
  const closeHistory = useCallback(() => {
    setHistoryOpen(false);
    inputBar.current?.focusField();
  }, []);
  const selectQuickAction = useCallback((prompt: string) => {
    setInput(prompt);
    latest.current.submit(prompt);
  }, []);

  const newChatOffered = conversationMessages.length > 0 && (agentId !== undefined || !busy);
  const stopOffered = agentId !== undefined || actToggle;

  return (
    <div className={styles.root}>
      {bannerMissing && (
        <div className={styles.axBanner} role="alert" {...{ [DRAWN_ATTRIBUTE]: '' }}>
          <strong>Desktop access needed</strong>
          <button type="button" className={styles.axDismiss} aria-label="Dismiss" onClick={() => setBannerMissing(null)}>
            ✕
          </button>
          <div className={styles.axText}>
            {bannerMissing.map((id) => ACCESS_FIXES[id]).join(' ')} {ACCESS_RESTART}
          </div>
        </div>
      )}
      <div
        className={`${styles.card} ${busy ? styles.cardBusy : ''} ${emerging ? styles.emerging : ''}`}
        data-status={status}
        data-mode={mode}
        {...{ [DRAWN_ATTRIBUTE]: '' }}
      >
        <ContextHeader
          context={context}
          includeScreenshot={includeScreenshot}
          onToggleScreenshot={toggleScreenshot}
          onClose={hide}
          onNewChat={newChatOffered ? stableNewChat : undefined}
        />
        <QuickActions
          actions={quickActions}
          visible={quickActionsShow}
          onSelect={selectQuickAction}
        />
        <div className={`${styles.expanded} ${expanded ? '' : styles.collapsed}`}>
          {!historyOpen && (
            <>
              {/* Whatever the mode, a turn that reports tools shows them. */}
              {toolCalls.length > 0 && <ToolLog toolCalls={toolCalls} />}
              <ContextBlock context={context} onAsk={askFromCard} />
            </>
          )}
          {/* Kept, laid out, while the history panel lies over it, so closing
              the panel shows the replies as they were instead of rendering
              them again. */}
          {!(asleep && !busy) && (
            <ReplyList
              messages={conversationMessages}
              response={response}
              status={status}
              note={turnNote}
              error={turnError}
              cleanResponses={settings?.clean_responses === true}
              hidden={historyOpen}
            />
          )}
          {historyOpen && (
            <div className={styles.historyLayer}>
              <HistoryPanel onClose={closeHistory} />
            </div>
          )}
        </div>
        <InputBar
          onSubmit={stableSubmit}
          status={status}
          model={model}
          value={input}
          onChange={setInput}
          onAgentModeToggle={toggleAct}
          agentMode={actToggle}
          onHistoryToggle={toggleHistory}
          onListeningChange={setRecording}
          agent={agent}
          onStop={stopOffered ? stableStop : undefined}
          showModel={false}
          controls={inputBar}
        />
        {approval && <ApprovalCard key={approval.call_id} request={approval} />}
      </div>
    </div>
  );
}
