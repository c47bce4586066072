// The settings window's pure rules: the loaded record, clean and dirty, the
// shake presets, the sliders' ranges and readouts, and the Support tab's
// feedback limits and reported-reply prefill.
import { describe, expect, it } from 'vitest';
import {
  canSend,
  FEEDBACK_KINDS,
  MESSAGE_LIMIT,
  REPORT_LEAD,
  avatarLetter,
  reportMessage,
} from '../../src/settings/account';
import {
  currentPreset,
  FILL_IN,
  isDirty,
  loadedRecord,
  readHostedAddress,
  SHAKE_PRESETS,
  SHAKE_SLIDERS,
  thumbPosition,
} from '../../src/settings/config';

describe('the loaded record', () => {
  it('lays the answer over the fill-in record and always keeps the hosted provider', () => {
    const record = loadedRecord({ provider: 'ollama', default_model: 'llama3.2', window_ms: 650 });
    expect(record.provider).toBe('managed');
    expect(record.default_model).toBe('llama3.2');
    expect(record.window_ms).toBe(650);
    // A key the answer lacks keeps its fill-in value.
    expect(record.overlay_height).toBe(380);
    expect(Object.keys(record)).toEqual(Object.keys(FILL_IN));
    expect(Object.keys(record)).toHaveLength(33);
  });

  it('takes a missing or odd answer as the fill-in record, without sharing its lists', () => {
    const record = loadedRecord(null);
    expect({ ...record, provider: FILL_IN.provider }).toEqual(FILL_IN);
    record.allowed_tool_categories.push('Extra');
    expect(FILL_IN.allowed_tool_categories).toHaveLength(7);
  });
});

describe('the hosted address before the core answers', () => {
  it('is the one the shell puts into the page, and nothing made up outside it', () => {
    expect(readHostedAddress({ __TARVIK__: { hosted: 'https://hosted.tarvik.invalid/api' } })).toBe(
      'https://hosted.tarvik.invalid/api',
    );
    expect(readHostedAddress({})).toBe('');
    expect(readHostedAddress({ __TARVIK__: { hosted: 7 } })).toBe('');
    expect(FILL_IN.managed_endpoint).toBe('');
  });
});

describe('clean and dirty', () => {
  const saved = loadedRecord({});
  it.each([
    { name: 'nothing loaded yet', saved: null, working: { ...saved, window_ms: 900 }, dirty: false },
    { name: 'the same record', saved, working: { ...saved }, dirty: false },
    { name: 'a slider moved', saved, working: { ...saved, window_ms: 650 }, dirty: true },
    { name: 'a list changed', saved, working: { ...saved, read_allowed_roots: ['/tmp'] }, dirty: true },
    { name: 'a nested value changed', saved, working: { ...saved, remote: { ...saved.remote, port: 2222 } }, dirty: true },
  ])('$name: dirty is $dirty', ({ saved, working, dirty }) => {
    expect(isDirty(saved, working)).toBe(dirty);
  });
});

describe('shake presets', () => {
  it.each([
    { values: { reversal_threshold: 2, window_ms: 700, min_displacement: 25 }, preset: 'easy' },
    { values: { reversal_threshold: 3, window_ms: 600, min_displacement: 30 }, preset: 'normal' },
    { values: { reversal_threshold: 5, window_ms: 500, min_displacement: 40 }, preset: 'firm' },
    { values: { reversal_threshold: 3, window_ms: 600, min_displacement: 35 }, preset: null },
    { values: { reversal_threshold: 8, window_ms: 600, min_displacement: 30 }, preset: null },
  ])('$values is $preset', ({ values, preset }) => {
    expect(currentPreset(values)?.id ?? null).toBe(preset);
  });

  it('set the three shake values only, never the pause', () => {
    for (const preset of SHAKE_PRESETS) {
      expect(Object.keys(preset.values).sort()).toEqual(['min_displacement', 'reversal_threshold', 'window_ms']);
    }
    expect(SHAKE_PRESETS.map((p) => p.label)).toEqual(['Easier', 'Normal', 'Firmer']);
  });
});

describe('sliders', () => {
  const byKey = Object.fromEntries(SHAKE_SLIDERS.map((spec) => [spec.key, spec]));
  it.each([
    { key: 'reversal_threshold', range: [2, 6, 1], value: 4, readout: '4' },
    { key: 'reversal_threshold', range: [2, 6, 1], value: 8, readout: '8', thumb: 6 },
    { key: 'window_ms', range: [300, 900, 50], value: 650, readout: '650 ms' },
    { key: 'min_displacement', range: [15, 80, 5], value: 10, readout: '10 px', thumb: 15 },
    { key: 'cooldown_ms', range: [500, 5000, 500], value: 500, readout: '0.5 s' },
    { key: 'cooldown_ms', range: [500, 5000, 500], value: 2000, readout: '2.0 s' },
    { key: 'cooldown_ms', range: [500, 5000, 500], value: 5000, readout: '5.0 s' },
  ])('$key at $value reads "$readout"', ({ key, range, value, readout, thumb }) => {
    const spec = byKey[key];
    expect([spec.min, spec.max, spec.step]).toEqual(range);
    expect(spec.readout(value)).toBe(readout);
    expect(thumbPosition(spec, value)).toBe(thumb ?? value);
  });

  it('are labelled in order', () => {
    expect(SHAKE_SLIDERS.map((s) => s.label)).toEqual([
      'Direction changes',
      'Time allowed',
      'Smallest swing',
      'Pause between shakes',
    ]);
  });
});

describe('the feedback form', () => {
  it.each([
    { message: '  abcd  ', signedIn: true, sending: false, enabled: false },
    { message: '  abcde  ', signedIn: true, sending: false, enabled: true },
    { message: 'a long enough message', signedIn: false, sending: false, enabled: false },
    { message: 'a long enough message', signedIn: true, sending: true, enabled: false },
    { message: '\n\t \n', signedIn: true, sending: false, enabled: false },
  ])('"$message" signed in $signedIn, sending $sending: Send enabled $enabled', ({ message, signedIn, sending, enabled }) => {
    expect(canSend(message, signedIn, sending)).toBe(enabled);
  });

  it('prefills a reported reply with the lead-in and its first 3,500 characters', () => {
    expect(REPORT_LEAD).toHaveLength(44);
    expect(reportMessage('The answer.')).toBe('What is wrong with this reply: \n\nThe reply:\nThe answer.');
    const long = 'x'.repeat(10000);
    const prefill = reportMessage(long);
    expect(prefill).toBe(REPORT_LEAD + 'x'.repeat(3500));
    expect(prefill.length).toBeLessThanOrEqual(MESSAGE_LIMIT);
  });

  it('has three kinds with their labels, and a placeholder only for a bug', () => {
    expect(FEEDBACK_KINDS.map((k) => [k.id, k.button, k.label, k.placeholder ?? null])).toEqual([
      ['bug', 'Bug', 'What went wrong?', 'What you did, what you expected, what happened instead'],
      ['idea', 'Idea', 'What would you like to see?', null],
      ['other', 'Other', 'What is on your mind?', null],
    ]);
  });
});

describe('the avatar letter', () => {
  it.each([
    { standing: { name: 'ada Lovelace', email: 'ada@example.com' }, letter: 'A' },
    { standing: { name: '  émile', email: 'e@example.com' }, letter: 'É' },
    { standing: { name: '', email: 'zoe@example.com' }, letter: 'Z' },
    { standing: { name: '', email: '' }, letter: '?' },
    { standing: null, letter: '?' },
  ])('$standing gives $letter', ({ standing, letter }) => {
    expect(avatarLetter(standing)).toBe(letter);
  });
});
