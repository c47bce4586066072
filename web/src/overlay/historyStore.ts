// The saved exchanges as the history panel shows them. The list outlives the
// panel, so a reopened panel shows the last list until the new one arrives.
import {create} from 'zustand';

import {errorText, invoke} from '../bridge';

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
  /**
   * Why the history could not be read (the core's sentence), else null. While it is set the list
   * is empty and nothing that would write the history is offered, so the file is left as it is.
   */
  problem: string|null;
  /** Reads the history; a failure empties the list and says why in `problem`. */
  load(): Promise<void>;
  /** Deletes one entry; a failure leaves the list and goes back to the caller. */
  deleteSession(id: string): Promise<void>;
  /** Empties the history; a failure leaves the list. */
  clearAll(): Promise<void>;
}

export const historyStore = create<HistoryState>()(
    (set) => ({
      sessions: [],
      problem: null,
      async load() {
        try {
          const sessions = await invoke<SessionEntry[]>('get_history');
          if (Array.isArray(sessions)) set({sessions, problem: null});
        } catch (failure) {
          // What was shown may no longer be what the file holds: only the reason shows.
          set({sessions: [], problem: errorText(failure)});
        }
      },
      async deleteSession(id) {
        await invoke('delete_session', {id});
        set((state) => ({sessions: state.sessions.filter((entry) => entry.id !== id)}));
      },
      async clearAll() {
        try {
          await invoke('clear_history');
          set({sessions: []});
        } catch {
          // The rows stay.
        }
      },
    }));
