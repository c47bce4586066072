// The input bar's small decisions, kept apart from the view so they read as
// the rules they are.

export interface PlaceholderState {
  transcribing: boolean;
  busy: boolean;
  /** The display name of the outside agent that answers, if one does. */
  agentName?: string;
  /** Act is selected. */
  act: boolean;
}

/** The text field's placeholder: the first condition that holds. */
export function placeholderFor({ transcribing, busy, agentName, act }: PlaceholderState): string {
  if (transcribing) return 'Transcribing…';
  if (busy) return 'Responding…';
  if (agentName !== undefined) return act ? `Tell ${agentName} what to do on screen` : `Ask ${agentName}`;
  return act ? 'Tell it what to do' : 'Ask about what you are pointing at';
}

/** The model badge's text: the name without a trailing ":latest", or "no model". */
export function modelBadgeText(model: string): string {
  const shown = model.replace(/:latest$/, '');
  return shown === '' ? 'no model' : shown;
}

export const VOICE_FAILED = 'Voice input failed. Please type your query.';

/** Shown instead of asking when a recording holds no sound at all. */
export const NOTHING_RECORDED = 'No sound came from the microphone. Check it and try again.';

/** Shown when the microphone goes away before it gave any sound (its sound server ended, say). */
export const MICROPHONE_LOST = 'The microphone went away.';

/** Shown when the microphone goes away while it records: what it heard until then is asked. */
export const MICROPHONE_LOST_WHILE_RECORDING = 'The microphone went away, so the recording ended there.';

/** Shown when a recording reaches its longest: what it holds is asked. */
export const RECORDING_AT_LONGEST = 'The recording reached ten minutes, so it ended there.';

/** The sentence shown in place of the text field when a transcription fails. */
export function voiceErrorText(errorText: string): string {
  const shown = Array.from(errorText.replace(/^Error: /, '')).slice(0, 150).join('');
  return shown === '' ? VOICE_FAILED : shown;
}

/** The display names of the outside agents. */
export const AGENT_NAMES: Readonly<Record<string, string>> = {
  claude: 'Claude Code',
  codex: 'Codex',
  antigravity: 'Antigravity',
  hermes: 'Hermes',
};
