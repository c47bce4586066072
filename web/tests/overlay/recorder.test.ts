import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  Downsampler,
  firstSound,
  holdsSound,
  LONGEST_RECORDING_S,
  type RecordingEnd,
  STALL_CHECK_MS,
  STALL_MS,
  stalled,
  startRecorder,
  wavFile,
} from '../../src/overlay/recorder';

/** A sine tone at `frequency`, `seconds` long, sampled at `rate`. */
function tone(rate: number, seconds: number, frequency: number, level = 0.5): Float32Array {
  const samples = new Float32Array(Math.round(rate * seconds));
  for (let i = 0; i < samples.length; i += 1) samples[i] = level * Math.sin((2 * Math.PI * frequency * i) / rate);
  return samples;
}

/** Pushes the samples in blocks of the given sizes, round and round, and joins the output. */
function downsample(samples: Float32Array, inputRate: number, blockSizes: number[]): Int16Array {
  const downsampler = new Downsampler(inputRate, 16000);
  const parts: Int16Array[] = [];
  for (let at = 0, n = 0; at < samples.length; n += 1) {
    const size = blockSizes[n % blockSizes.length];
    parts.push(downsampler.push(samples.subarray(at, at + size)));
    at += size;
  }
  const joined = new Int16Array(parts.reduce((total, part) => total + part.length, 0));
  let at = 0;
  for (const part of parts) {
    joined.set(part, at);
    at += part.length;
  }
  return joined;
}

describe('voice recording', () => {
  it.each([
    [48000, [4096]],
    [44100, [4096]],
    [44100, [1, 7, 4096, 3]],
    [16000, [4096]],
  ])('takes %i Hz down to 16 kHz in blocks of %j, keeping time and level', (rate, blocks) => {
    const output = downsample(tone(rate, 2, 440), rate, blocks);
    expect(Math.abs(output.length - 32000)).toBeLessThanOrEqual(1);
    // A 440 Hz tone at half level stays one: its peak and its zero crossings.
    const peak = output.reduce((most, sample) => Math.max(most, Math.abs(sample)), 0);
    expect(peak / 0x7fff).toBeGreaterThan(0.48);
    expect(peak / 0x7fff).toBeLessThan(0.51);
    let crossings = 0;
    for (let i = 1; i < output.length; i += 1) if (output[i - 1] < 0 !== output[i] < 0) crossings += 1;
    expect(Math.abs(crossings - 2 * 440 * 2)).toBeLessThanOrEqual(4);
  });

  it('clips samples beyond full scale instead of wrapping them', () => {
    const output = new Downsampler(16000, 16000).push(Float32Array.from([2, -2, 1, -1]));
    expect(Array.from(output)).toEqual([32767, -32768, 32767, -32768]);
  });

  it('writes a PCM WAV file that a reader takes back sample for sample', () => {
    const blocks = [Int16Array.from([1, -2, 300]), Int16Array.from([]), Int16Array.from([-32768, 32767])];
    const file = wavFile(blocks, 16000);
    const view = new DataView(file.buffer);
    const text = (at: number) => String.fromCharCode(...file.subarray(at, at + 4));
    expect([text(0), text(8), text(12), text(36)]).toEqual(['RIFF', 'WAVE', 'fmt ', 'data']);
    expect(view.getUint32(4, true)).toBe(file.length - 8);
    expect(view.getUint16(20, true)).toBe(1); // PCM
    expect(view.getUint16(22, true)).toBe(1); // one channel
    expect(view.getUint32(24, true)).toBe(16000);
    expect(view.getUint32(28, true)).toBe(32000);
    expect(view.getUint16(32, true)).toBe(2);
    expect(view.getUint16(34, true)).toBe(16);
    expect(view.getUint32(40, true)).toBe(10);
    expect(Array.from({ length: 5 }, (_, i) => view.getInt16(44 + 2 * i, true))).toEqual([1, -2, 300, -32768, 32767]);
    expect(wavFile([], 16000).length).toBe(44);
  });

  it('tells a recording of exact zeros, or of nothing, from one that heard anything', () => {
    expect(holdsSound([])).toBe(false);
    expect(holdsSound([new Int16Array(16000), new Int16Array(3)])).toBe(false);
    expect(holdsSound([new Int16Array(16000), Int16Array.from([0, -1])])).toBe(true);
  });

  it.each([
    [[], -1],
    [[0, 0, 0], -1],
    [[-0, 0], -1],
    [[0.25], 0],
    [[0, 0, 1e-9, 0], 2],
    [[0, -0.5], 1],
  ])('finds where sound starts in %j: %i', (samples, at) => {
    expect(firstSound(Float32Array.from(samples))).toBe(at);
  });

  it.each([
    // now, last block, last check: stalled?
    [1000, 900, 1000 - STALL_CHECK_MS, false], // a block came lately
    [5000, 5000 - STALL_MS, 5000 - STALL_CHECK_MS, true], // none for the whole stall time
    [5000, 5000 - STALL_MS + 1, 5000 - STALL_CHECK_MS, false],
    [5000, 0, 5000 - 2 * STALL_CHECK_MS, true], // the check a little late still counts
    [5000, 0, 5000 - 2 * STALL_CHECK_MS - 1, false], // the page was busy: the blocks may be queued behind it
    [5000, 0, 0, false],
  ])('at %i with the last block at %i and the last check at %i, stalled is %s', (now, lastBlock, lastCheck, expected) => {
    expect(stalled(now, lastBlock, lastCheck)).toBe(expected);
  });
});

// The page's audio graph, played by the test: blocks of samples are handed
// over when the test says, as the engine's audio thread hands them over.
// (The simulated DOM has no audio; the real graphs of WebKitGTK and Chromium
// are the page tests' and the overlay test's.)
class PlayedGraph extends EventTarget {
  static made: PlayedGraph[] = [];
  sampleRate = 16000;
  state: AudioContextState = 'suspended';
  destination = {};
  private tap: { onaudioprocess: ((event: unknown) => void) | null; connect(): void } | null = null;
  constructor() {
    super();
    PlayedGraph.made.push(this);
  }
  createMediaStreamSource() {
    return { connect() {} };
  }
  createScriptProcessor() {
    this.tap = { onaudioprocess: null, connect() {} };
    return this.tap;
  }
  createGain() {
    return { gain: { value: 1 }, connect() {} };
  }
  async resume() {
    this.state = 'running';
  }
  async close() {
    this.state = 'closed';
  }
  /** Hands over one block of samples. */
  hand(samples: Float32Array) {
    this.tap?.onaudioprocess?.({ inputBuffer: { getChannelData: () => samples } });
  }
}

/** A microphone's stream of one live track. */
function microphone() {
  const track = Object.assign(new EventTarget(), { readyState: 'live' as MediaStreamTrackState });
  return { track, stream: { getAudioTracks: () => [track] } as unknown as MediaStream };
}

/** Starts a recorder on a played graph and lets sound flow. */
async function recording() {
  PlayedGraph.made = [];
  vi.stubGlobal('AudioContext', PlayedGraph);
  const { track, stream } = microphone();
  const ended: RecordingEnd[] = [];
  const started = startRecorder(stream, (why) => ended.push(why));
  await vi.waitFor(() => expect(PlayedGraph.made[0]?.state).toBe('running'));
  const graph = PlayedGraph.made[0];
  // A quarter of a second of sound from its first sample on.
  graph.hand(new Float32Array(4000).fill(0.25));
  return { recorder: await started, graph, track, ended };
}

/** The samples of a recording's WAV file. */
async function samplesOf(audio: Blob): Promise<number> {
  return (new Uint8Array(await audio.arrayBuffer()).length - 44) / 2;
}

describe('a recording', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('goes on through exact zeros, however long, until the user stops it', async () => {
    const { recorder, graph, ended } = await recording();
    // A minute of a muted or noise-suppressing microphone's pause, then words.
    for (let block = 0; block < 60 * 4; block++) graph.hand(new Float32Array(4000));
    graph.hand(tone(16000, 0.25, 440));
    expect(ended).toEqual([]);
    const made = await recorder.stop();
    expect(made.heard).toBe(true);
    expect(await samplesOf(made.audio)).toBe(4000 + 60 * 16000 + 4000);
  });

  it.each([
    ['its track ends', (track: EventTarget) => track.dispatchEvent(new Event('ended'))],
    ['its graph stops', (_track: EventTarget, graph: PlayedGraph) => {
      graph.state = 'suspended';
      graph.dispatchEvent(new Event('statechange'));
    }],
  ])('keeps what was said when the microphone goes (%s)', async (_how, lose) => {
    const { recorder, graph, track, ended } = await recording();
    graph.hand(tone(16000, 0.5, 440));
    lose(track, graph);
    expect(ended).toEqual(['microphone-lost']);
    // Nothing more is taken once it ended.
    graph.hand(tone(16000, 0.5, 440));
    const made = await recorder.stop();
    expect(made.heard).toBe(true);
    expect(await samplesOf(made.audio)).toBe(4000 + 8000);
    expect(graph.state).toBe('closed');
  });

  it('ends at its longest, keeping all of it', { timeout: 60000 }, async () => {
    const { recorder, graph, ended } = await recording();
    const second = tone(16000, 1, 440);
    for (let block = 0; block < LONGEST_RECORDING_S + 5 && ended.length === 0; block++) graph.hand(second);
    expect(ended).toEqual(['longest']);
    graph.hand(second);
    expect(await samplesOf((await recorder.stop()).audio)).toBe(LONGEST_RECORDING_S * 16000);
  });
});
