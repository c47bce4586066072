// The overlay's conversation state: one store for the request status, the
// presentation mode, the streaming answer, the finished turns, the captured
// context, the chosen model, the tool activity and the pending approval.
// Every change puts a fresh list or record in the store, never an edited one,
// so a view can tell a new context or conversation from the old one by
// identity alone.
import { create } from 'zustand';

export type Status = 'idle' | 'thinking' | 'streaming' | 'done' | 'error';
export type Mode = 'chip' | 'ask' | 'act';

export interface Message {
  role: 'user' | 'assistant' | string;
  content: string;
}

export interface AppContext {
  app_name?: string | null;
  browser_url?: string | null;
  file_path?: string | null;
}

export interface EntityAction {
  label: string;
  tool: string;
  args?: Record<string, unknown> | null;
}

export interface DetectedEntity {
  type: string;
  value: string;
  actions?: EntityAction[] | null;
}

export interface QuickAction {
  label: string;
  prompt: string;
}

/** The "context-ready" payload as received; any field may be null or absent. */
export interface CapturedContext {
  content_type?: string | null;
  selected_text?: string | null;
  screenshot_b64?: string | null;
  window_title?: string | null;
  app_context?: AppContext | null;
  entity?: DetectedEntity | null;
  quick_actions?: QuickAction[] | null;
  /** The shake that captured it; the core keeps its screenshot under this. */
  gen?: number | null;
  /** Whether the capture has a screenshot, also once the page let go of its copy. */
  has_image?: boolean | null;
  [other: string]: unknown;
}

export interface ToolCall {
  call_id: string;
  name: string;
  args?: Record<string, unknown> | null;
  risk?: string;
  status: 'pending' | 'done' | 'error';
  result?: unknown;
  duration_ms?: number;
  [other: string]: unknown;
}

export interface ApprovalRequest {
  call_id: string;
  tool: string;
  args?: Record<string, unknown> | null;
  /** The keys of `args` in the order the call gave them. */
  arg_order?: string[] | null;
  description?: string;
  risk_level?: string;
}

/** The call id of the entry that stands for a built-in agent turn before its first tool. */
export const AGENT_PLACEHOLDER_ID = '__agent__';

export interface OverlayState {
  status: Status;
  mode: Mode;
  response: string;
  conversationMessages: Message[];
  context: CapturedContext | null;
  model: string;
  toolCalls: ToolCall[];
  approval: ApprovalRequest | null;
  /**
   * A sentence about the last finished turn that is no part of its answer
   * (why it could not be saved in the history), or '' for none.
   */
  turnNote: string;
  /**
   * Why the last turn failed, as the core said it, or '' for none. Shown as
   * plain text under the reply, never as part of its Markdown: a sentence
   * from outside (a server's message) must not turn into links or markup.
   */
  turnError: string;

  reset(): void;
  appendChunk(text: string): void;
  setStatus(status: Status): void;
  setMode(mode: Mode): void;
  setContext(context: CapturedContext | null): void;
  setModel(model: string): void;
  clearResponse(): void;
  addUserMessage(text: string): void;
  finalizeResponse(): void;
  loadSession(response: string, query: string): void;
  addToolCall(entry: ToolCall): void;
  updateToolCall(callId: string, changes: Partial<ToolCall>): void;
  setApproval(request: ApprovalRequest | null): void;
  setTurnNote(note: string): void;
  /** Adds a failure sentence of the running turn (one a line; the same one once). */
  addTurnError(sentence: string): void;
}

export const overlayStore = create<OverlayState>()((set, get) => ({
  status: 'idle',
  mode: 'chip',
  response: '',
  conversationMessages: [],
  context: null,
  model: '',
  toolCalls: [],
  approval: null,
  turnNote: '',
  turnError: '',

  reset: () =>
    set({
      status: 'idle',
      mode: 'chip',
      response: '',
      conversationMessages: [],
      context: null,
      toolCalls: [],
      approval: null,
      turnNote: '',
      turnError: '',
    }),
  appendChunk: (text) => set((state) => ({ response: state.response + text })),
  setStatus: (status) => set({ status }),
  setMode: (mode) => set({ mode }),
  setContext: (context) => set({ context }),
  setModel: (model) => set({ model }),
  clearResponse: () => set({ response: '' }),
  // A new question: the note and the failure of the turn before go.
  addUserMessage: (text) =>
    set((state) => ({
      conversationMessages: [...state.conversationMessages, { role: 'user', content: text }],
      turnNote: '',
      turnError: '',
    })),
  finalizeResponse: () => {
    const { response, conversationMessages } = get();
    if (response === '') return;
    set({ conversationMessages: [...conversationMessages, { role: 'assistant', content: response }], response: '' });
  },
  // The saved query is not shown: the restored conversation is the reply alone.
  loadSession: (response) =>
    set({
      conversationMessages: [{ role: 'assistant', content: response }],
      response: '',
      status: 'done',
      mode: 'ask',
      toolCalls: [],
      approval: null,
      turnNote: '',
      turnError: '',
    }),
  addToolCall: (entry) => set((state) => ({ toolCalls: [...state.toolCalls, entry] })),
  updateToolCall: (callId, changes) =>
    set((state) => {
      if (!state.toolCalls.some((call) => call.call_id === callId)) return {};
      return {
        toolCalls: state.toolCalls.map((call) => (call.call_id === callId ? { ...call, ...changes } : call)),
      };
    }),
  setApproval: (approval) => set({ approval }),
  setTurnNote: (turnNote) => set({ turnNote }),
  addTurnError: (sentence) =>
    set((state) => {
      if (state.turnError.split('\n').includes(sentence)) return {};
      return { turnError: state.turnError === '' ? sentence : `${state.turnError}\n${sentence}` };
    }),
}));

/**
 * Whether the overlay holds an exchange, read from the store as it is now. A
 * finished or failed exchange still counts, because its messages remain.
 */
export function isOverlayBusy(): boolean {
  const { conversationMessages, response, status } = overlayStore.getState();
  return conversationMessages.length > 0 || response !== '' || status === 'thinking' || status === 'streaming';
}
