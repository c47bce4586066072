// Feeds the overlay store from the core's events: a shake, the captured
// context, the streamed answer, the agent's status and tool activity, and
// approval requests. Handlers run one at a time in arrival order and read the
// store as it is at that moment.
import { useEffect } from 'react';
import { useStore } from 'zustand';
import { listen, ownSubscription, type UnlistenFn } from '../bridge';
import {
  AGENT_PLACEHOLDER_ID,
  isOverlayBusy,
  overlayStore,
  type ApprovalRequest,
  type CapturedContext,
  type ToolCall,
} from './store';

const log = (...parts: unknown[]) => console.log('[useShakeOverlay]', ...parts);

type Handlers = Record<string, (payload: unknown) => void>;

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// Chunks of a streamed answer are gathered and put into the store once per
// animation frame: a burst of a thousand chunks then costs one render per
// frame, not one per chunk. A hidden window has no frames, so a short timer
// stands in for them there. Every other event puts the gathered text in
// first, so the store sees the events in their order.
const CHUNK_TIMER_MS = 50;
let gathered = '';
let chunkFrame = 0;
let chunkTimer: ReturnType<typeof setTimeout> | undefined;

/** Puts the chunks gathered so far into the store. */
export function flushChunks(): void {
  cancelAnimationFrame(chunkFrame);
  chunkFrame = 0;
  clearTimeout(chunkTimer);
  chunkTimer = undefined;
  if (gathered === '') return;
  const text = gathered;
  gathered = '';
  log('ai-chunk, len:', text.length);
  const store = overlayStore.getState();
  store.setStatus('streaming');
  store.appendChunk(text);
}

function gatherChunk(text: string): void {
  gathered += text;
  if (chunkFrame === 0) chunkFrame = requestAnimationFrame(flushChunks);
  chunkTimer ??= setTimeout(flushChunks, CHUNK_TIMER_MS);
}

const handlers: Handlers = {
  'shake-detected': () => {
    log('shake-detected');
    const store = overlayStore.getState();
    if (isOverlayBusy()) {
      store.setContext(null);
      return;
    }
    store.reset();
    store.setStatus('idle');
    store.setMode('chip');
  },
  'context-ready': (payload) => {
    const context = (isObject(payload) ? payload : {}) as CapturedContext;
    log('context-ready:', context.content_type);
    const store = overlayStore.getState();
    store.setContext(context);
    if (!isOverlayBusy()) {
      const quick = Array.isArray(context.quick_actions) ? context.quick_actions : [];
      store.setMode(quick.length > 0 ? 'chip' : 'ask');
    }
  },
  'ai-chunk': (payload) => {
    const text = typeof payload === 'string' ? payload : String(payload ?? '');
    gatherChunk(text);
  },
  // The answer is whole; when it could not be kept in the history, the
  // payload says why ({"not_saved": sentence}).
  'ai-done': (payload) => {
    log('ai-done');
    const store = overlayStore.getState();
    store.updateToolCall(AGENT_PLACEHOLDER_ID, { status: 'done' });
    store.finalizeResponse();
    const notSaved = isObject(payload) && typeof payload.not_saved === 'string' ? payload.not_saved : '';
    overlayStore.getState().setTurnNote(notSaved);
    overlayStore.getState().setStatus('done');
  },
  'ai-error': (payload) => {
    const message = typeof payload === 'string' ? payload : String(payload ?? '');
    log('ai-error:', message);
    const store = overlayStore.getState();
    store.setStatus('error');
    store.addTurnError(message);
  },
  'agent-status': (payload) => {
    const status = isObject(payload) ? payload : {};
    log('agent-status:', status.mode);
    if (status.mode !== 'agent') return;
    const model = typeof status.model === 'string' && status.model !== '' ? status.model : '';
    overlayStore.getState().addToolCall({
      call_id: AGENT_PLACEHOLDER_ID,
      name: model ? `agent mode · ${model}` : 'agent mode',
      args: {},
      risk: 'safe',
      status: 'pending',
    });
  },
  'tool-calling': (payload) => {
    const call = (isObject(payload) ? payload : {}) as unknown as ToolCall;
    log('tool-calling:', call.name);
    const store = overlayStore.getState();
    store.updateToolCall(AGENT_PLACEHOLDER_ID, { status: 'done' });
    overlayStore.getState().addToolCall({ ...call, status: 'pending' });
    overlayStore.getState().setStatus('thinking');
  },
  'tool-result': (payload) => {
    const result = isObject(payload) ? payload : {};
    log('tool-result:', result.name, result.success);
    overlayStore.getState().updateToolCall(String(result.call_id), {
      status: result.success === true ? 'done' : 'error',
      result: result.result,
      duration_ms: result.duration_ms as number | undefined,
    });
  },
  'approval-required': (payload) => {
    const request = (isObject(payload) ? payload : {}) as unknown as ApprovalRequest;
    log('approval-required:', request.tool);
    overlayStore.getState().setApproval(request);
  },
  // The turn that asked has ended without the answer: its card goes, and
  // nothing is answered for it (the reply says the question lapsed).
  'approval-lapsed': (payload) => {
    const callId = isObject(payload) ? payload.call_id : undefined;
    log('approval-lapsed');
    const store = overlayStore.getState();
    if (typeof callId === 'string' && store.approval?.call_id === callId) store.setApproval(null);
  },
  'agent-clear-preamble': () => {
    log('agent-clear-preamble');
    const store = overlayStore.getState();
    store.clearResponse();
    store.setStatus('thinking');
  },
};

/** What each event does to the store (exported for the tests of the event table). */
export const overlayEventHandlers: Handlers = Object.fromEntries(
  Object.entries(handlers).map(([event, handle]) => [
    event,
    event === 'ai-chunk'
      ? handle
      : (payload: unknown) => {
          flushChunks();
          handle(payload);
        },
  ]),
);

/**
 * Subscribes the calling view to the whole store and, while it is mounted, the
 * store to its events. A view that goes away before every subscription is
 * confirmed leaves none behind.
 */
export function useShakeOverlay() {
  const state = useStore(overlayStore);
  useEffect(() => {
    const removals: UnlistenFn[] = Object.entries(overlayEventHandlers).map(([event, handle]) =>
      ownSubscription(
        listen(event, (record) => handle(record.payload)),
        `[useShakeOverlay] could not listen to "${event}"`,
      ),
    );
    return () => {
      removals.forEach((remove) => remove());
      flushChunks();
    };
  }, []);
  return {
    status: state.status,
    mode: state.mode,
    response: state.response,
    conversationMessages: state.conversationMessages,
    context: state.context,
    model: state.model,
    toolCalls: state.toolCalls,
    approval: state.approval,
    turnNote: state.turnNote,
    turnError: state.turnError,
    clearResponse: state.clearResponse,
  };
}
