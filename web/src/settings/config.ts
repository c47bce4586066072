// The settings window's working copy of the user's settings: the record as
// the core answers it, the fill-in record it is laid over, the clean/dirty
// rule, the shake presets and the sliders' ranges and readouts. Pure rules,
// no view.

/** The remote Hermes server settings under the key "remote". */
export interface RemoteHermes {
  host: string;
  port: number;
  user: string;
  key_path: string;
  command: string;
  folder: string;
}

/** The user's settings record, every key the core answers, in its order. */
export interface AppConfig {
  provider: string;
  ollama_base_url: string;
  openai_api_key: string;
  groq_api_key: string;
  anthropic_api_key: string;
  default_model: string;
  vision_model: string;
  stt_model: string;
  system_prompt: string;
  reversal_threshold: number;
  window_ms: number;
  min_displacement: number;
  cooldown_ms: number;
  capture_radius: number;
  overlay_width: number;
  overlay_height: number;
  enable_tools: boolean;
  allowed_tool_categories: string[];
  always_ask_before_ui_control: boolean;
  max_tool_iterations: number;
  auto_dismiss_short_responses: boolean;
  auto_dismiss_word_threshold: number;
  auto_dismiss_delay_ms: number;
  quick_actions_enabled: boolean;
  history_max_entries: number;
  read_allowed_roots: string[];
  clean_responses: boolean;
  managed_endpoint: string;
  agent: string;
  agent_folder: string;
  hermes_remote: boolean;
  remote: RemoteHermes;
  agent_models: Record<string, string>;
}

/**
 * The hosted service's address this build was configured with, as the shell
 * puts it into the page (empty outside the shell). Used only until the core's
 * answer replaces it.
 */
export function readHostedAddress(scope: { __TARVIK__?: { hosted?: unknown } }): string {
  const hosted = scope.__TARVIK__?.hosted;
  return typeof hosted === 'string' ? hosted : '';
}

export const HOSTED_SERVICE_ADDRESS = readHostedAddress(
  globalThis as { __TARVIK__?: { hosted?: unknown } },
);

/** What the page holds before (and under) the core's answer. */
export const FILL_IN: Readonly<AppConfig> = Object.freeze({
  provider: 'ollama',
  ollama_base_url: 'http://localhost:11434',
  openai_api_key: '',
  groq_api_key: '',
  anthropic_api_key: '',
  default_model: '',
  vision_model: '',
  stt_model: '',
  system_prompt: 'You are a helpful AI assistant. Be concise and direct.',
  reversal_threshold: 3,
  window_ms: 600,
  min_displacement: 30,
  cooldown_ms: 2000,
  capture_radius: 350,
  overlay_width: 440,
  overlay_height: 380,
  enable_tools: true,
  allowed_tool_categories: ['Screen', 'Clipboard', 'FileRead', 'FileWrite', 'Browser', 'Shell', 'UIControl'],
  always_ask_before_ui_control: true,
  max_tool_iterations: 6,
  auto_dismiss_short_responses: true,
  auto_dismiss_word_threshold: 40,
  auto_dismiss_delay_ms: 5000,
  quick_actions_enabled: true,
  history_max_entries: 50,
  read_allowed_roots: [],
  clean_responses: false,
  managed_endpoint: HOSTED_SERVICE_ADDRESS,
  agent: 'builtin',
  agent_folder: '',
  hermes_remote: false,
  remote: { host: '', port: 22, user: '', key_path: '', command: 'hermes', folder: '' },
  agent_models: {},
});

/**
 * The record the window works on once `get_config` has answered: the fill-in
 * record with every key of the answer laid over it, and the provider always
 * "managed" (the window offers no provider choice, so every save keeps the
 * hosted service).
 */
export function loadedRecord(answer: unknown): AppConfig {
  const loaded = structuredClone(FILL_IN) as AppConfig;
  if (answer && typeof answer === 'object' && !Array.isArray(answer)) {
    Object.assign(loaded, answer as Partial<AppConfig>);
  }
  loaded.provider = 'managed';
  return loaded;
}

/** Whether the working copy differs from the saved snapshot (none: never dirty). */
export function isDirty(saved: AppConfig | null, working: AppConfig): boolean {
  return saved !== null && JSON.stringify(saved) !== JSON.stringify(working);
}

/** The record's keys, in its order. */
const KEYS = Object.keys(FILL_IN) as (keyof AppConfig)[];

const sameValue = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

/**
 * The keys a save from this window sets: those the user changed since the
 * settings were last read or saved, and always `provider` (the window keeps
 * the hosted service). The core keeps every other key as the file holds it
 * when the save runs, so a change made meanwhile elsewhere (the file edited
 * by hand, another save) is not undone.
 */
export function keysToSave(saved: AppConfig, working: AppConfig): (keyof AppConfig)[] {
  return KEYS.filter((key) => key === 'provider' || !sameValue(saved[key], working[key]));
}

/**
 * The working copy once the save of `sent` is stored as `stored`: the keys the
 * user has not touched since sending take the stored values, later edits stay.
 */
export function rebased(working: AppConfig, sent: AppConfig, stored: AppConfig): AppConfig {
  if (working === sent) return stored;
  const next: Record<string, unknown> = { ...stored };
  for (const key of KEYS) if (!sameValue(working[key], sent[key])) next[key] = working[key];
  return next as unknown as AppConfig;
}

export type ShakeValues = Pick<AppConfig, 'reversal_threshold' | 'window_ms' | 'min_displacement'>;

export interface ShakePreset {
  id: 'easy' | 'normal' | 'firm';
  label: string;
  values: ShakeValues;
}

export const SHAKE_PRESETS: readonly ShakePreset[] = [
  { id: 'easy', label: 'Easier', values: { reversal_threshold: 2, window_ms: 700, min_displacement: 25 } },
  { id: 'normal', label: 'Normal', values: { reversal_threshold: 3, window_ms: 600, min_displacement: 30 } },
  { id: 'firm', label: 'Firmer', values: { reversal_threshold: 5, window_ms: 500, min_displacement: 40 } },
];

/** The first preset whose three values all equal the record's, or null (custom). */
export function currentPreset(config: ShakeValues): ShakePreset | null {
  return (
    SHAKE_PRESETS.find(
      ({ values }) =>
        values.reversal_threshold === config.reversal_threshold &&
        values.window_ms === config.window_ms &&
        values.min_displacement === config.min_displacement,
    ) ?? null
  );
}

export type SliderKey = 'reversal_threshold' | 'window_ms' | 'min_displacement' | 'cooldown_ms';

export interface SliderSpec {
  key: SliderKey;
  label: string;
  min: number;
  max: number;
  step: number;
  /** The text beside the label, from the stored value (in range or not). */
  readout(value: number): string;
}

export const SHAKE_SLIDERS: readonly SliderSpec[] = [
  { key: 'reversal_threshold', label: 'Direction changes', min: 2, max: 6, step: 1, readout: (v) => `${v}` },
  { key: 'window_ms', label: 'Time allowed', min: 300, max: 900, step: 50, readout: (v) => `${v} ms` },
  { key: 'min_displacement', label: 'Smallest swing', min: 15, max: 80, step: 5, readout: (v) => `${v} px` },
  {
    key: 'cooldown_ms',
    label: 'Pause between shakes',
    min: 500,
    max: 5000,
    step: 500,
    readout: (v) => `${(v / 1000).toFixed(1)} s`,
  },
];

/** Where the slider's thumb rests: the stored value, held to the slider's ends. */
export function thumbPosition(spec: SliderSpec, value: number): number {
  return Math.min(spec.max, Math.max(spec.min, value));
}
