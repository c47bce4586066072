// The saved exchanges as the history panel shows them. The list outlives the
// panel, so a reopened panel shows the last list until the new one arrives.
import { create } from 'zustand';
import { invoke } from '../bridge';

export interface SessionEntry {
  id: string;
  timestamp: string;
  content_type: string;
  context_preview: string;
  query: string;
  response: string;
  tool_calls: unknown[];
}

export interface HistoryState {
  sessions: SessionEntry[];
  /** Reads the history; a failure leaves the list as it was. */
  load(): Promise<void>;
  /** Deletes one entry; a failure leaves the list and goes back to the caller. */
  deleteSession(id: string): Promise<void>;
  /** Empties the history; a failure leaves the list. */
  clearAll(): Promise<void>;
}

export const historyStore = create<HistoryState>()((set) => ({
  sessions: [],
  async load() {
    try {
      const sessions = await invoke<SessionEntry[]>('get_history');
      if (Array.isArray(sessions)) set({ sessions });
    } catch {
      // The panel keeps showing what it had.
    }
  },
  async deleteSession(id) {
    await invoke('delete_session', { id });
    set((state) => ({ sessions: state.sessions.filter((entry) => entry.id !== id) }));
  },
  async clearAll() {
    try {
      await invoke('clear_history');
      set({ sessions: [] });
    } catch {
      // The rows stay.
    }
  },
}));
