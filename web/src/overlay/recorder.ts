// Voice questions are recorded by the page itself, from its audio graph, as a
// WAV file of 16-bit samples at 16 kHz, one channel: what speech recognition
// reads, about 32 KB a second, and a format every transcription service
// takes. The engine's own media recorder is no use in the program's web view
// (WebKitGTK 2.50 on Debian 12's GStreamer 1.22): it offers MP4 alone, which
// comes out empty from a PulseAudio microphone and malformed from WebKit's
// mock one (the file type box twice, the last fragment's header written again
// without its data), so a decoder reads a second of a three-second question.
// The audio graph hears both. The engine's recorder can take over again once
// it records a real microphone into a sound file.

export const RECORDING_TYPE = 'audio/wav';
/** The samples a second, or the audio graph's own rate where that is lower. */
export const RECORDING_RATE = 16000;

// Samples the audio graph hands over at a time (93 ms at 44.1 kHz): small
// enough that stopping waits little for the last of them, large enough that
// a busy page keeps up with them.
const BLOCK_FRAMES = 4096;
// How long the audio graph may take to start, and to hand over its last block.
const START_BOUND_MS = 3000;
const LAST_BLOCK_SLACK_MS = 400;
// How long the first sound may take to come once the graph runs: a sound
// server's microphone takes up to two seconds to deliver, more on a loaded
// machine; a live microphone always hears some noise, so none at all by then
// means none will come.
const SOUND_BOUND_MS = 6000;
// A graph that hands over no block for this long has stopped (blocks come
// every 100-260 ms), checked this often.
export const STALL_MS = 1500;
export const STALL_CHECK_MS = 250;
// The longest recording: ten minutes of speech, about 19 MB of samples,
// within what the transcription services take in one request. Exact zeros
// never end a recording (a microphone that suppresses noise, or is muted,
// hands them over while the user pauses), so without a bound one whose
// sound server went away would grow until the user noticed.
export const LONGEST_RECORDING_S = 600;

/**
 * Turns samples in [-1, 1] at one rate into 16-bit samples at a lower one,
 * each the mean of the input span it stands for (a box filter: enough against
 * aliasing for speech). Blocks may be of any length; a span that crosses two
 * blocks is carried over.
 */
export class Downsampler {
  private readonly step: number;
  private position = 0; // input samples taken so far
  private nextEdge: number; // where the current output sample's span ends
  private sum = 0;
  private count = 0;

  constructor(inputRate: number, outputRate: number) {
    this.step = Math.max(1, inputRate / outputRate);
    this.nextEdge = this.step;
  }

  push(input: Float32Array): Int16Array {
    const output = new Int16Array(Math.ceil(input.length / this.step) + 1);
    let written = 0;
    for (let i = 0; i < input.length; i += 1) {
      this.sum += input[i];
      this.count += 1;
      this.position += 1;
      if (this.position >= this.nextEdge) {
        output[written++] = toSample(this.sum / this.count);
        this.sum = 0;
        this.count = 0;
        this.nextEdge += this.step;
      }
    }
    return output.subarray(0, written);
  }
}

function toSample(value: number): number {
  const clamped = Math.max(-1, Math.min(1, value));
  return Math.round(clamped < 0 ? clamped * 0x8000 : clamped * 0x7fff);
}

/** A WAV file (RIFF, PCM, 16-bit, one channel) holding the samples in order. */
export function wavFile(blocks: readonly Int16Array[], rate: number): Uint8Array<ArrayBuffer> {
  const frames = blocks.reduce((total, block) => total + block.length, 0);
  const bytes = new Uint8Array(44 + frames * 2);
  const view = new DataView(bytes.buffer);
  const text = (at: number, value: string) => {
    for (let i = 0; i < value.length; i += 1) bytes[at + i] = value.charCodeAt(i);
  };
  text(0, 'RIFF');
  view.setUint32(4, 36 + frames * 2, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  view.setUint32(16, 16, true); // the format chunk's size
  view.setUint16(20, 1, true); // PCM
  view.setUint16(22, 1, true); // channels
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * 2, true); // bytes a second
  view.setUint16(32, 2, true); // bytes a frame
  view.setUint16(34, 16, true); // bits a sample
  text(36, 'data');
  view.setUint32(40, frames * 2, true);
  let at = 44;
  for (const block of blocks)
    for (let i = 0; i < block.length; i += 1, at += 2) view.setInt16(at, block[i], true);
  return bytes;
}

/**
 * Whether the samples carry any sound. A live microphone always hears some
 * noise; only exact zeros throughout mean that none reached the page (an
 * engine that cannot read the device's format gives them), and a
 * transcription service makes up words for such silence.
 */
export function holdsSound(blocks: readonly Int16Array[]): boolean {
  return blocks.some((block) => block.some((sample) => sample !== 0));
}

/**
 * Where sound starts in a block of samples: the first sample that is not an
 * exact zero, or -1 when there is none. Until the microphone's samples reach
 * it, the audio graph hands over exact zeros in their place.
 */
export function firstSound(samples: Float32Array): number {
  return samples.findIndex((sample) => sample !== 0);
}

/**
 * Whether the audio graph has stopped handing over blocks: none for
 * `STALL_MS`, while the page itself kept its time (a check that comes late
 * means the page was busy, and the blocks may be waiting behind it).
 */
export function stalled(now: number, lastBlock: number, lastCheck: number): boolean {
  return now - lastBlock >= STALL_MS && now - lastCheck <= 2 * STALL_CHECK_MS;
}

export interface Recording {
  /** The WAV file, typed `RECORDING_TYPE`. */
  audio: Blob;
  /** Whether anything was heard (see `holdsSound`). */
  heard: boolean;
}

export interface Recorder {
  /** Ends the recording once the audio graph has handed over what it still held. */
  stop(): Promise<Recording>;
  /** Ends it at once, keeping nothing. */
  discard(): void;
}

/** No sound reached the page in the time a microphone takes to start. */
export class NoSoundError extends Error {
  constructor() {
    super('no sound came from the microphone');
    this.name = 'NoSoundError';
  }
}

/** The microphone went away before sound flowed (its track ended, the audio graph stopped). */
export class MicrophoneLostError extends Error {
  constructor(how: string) {
    super(`the microphone was lost (${how})`);
    this.name = 'MicrophoneLostError';
  }
}

/** Why a recording ended before the user stopped it. */
export type RecordingEnd = 'microphone-lost' | 'longest';

/**
 * Starts recording the stream, and answers once sound flows: a microphone
 * through a sound server hands over exact zeros for a second or so after it
 * opens, and a recording that seemed to run meanwhile would lose what the
 * user said first. Those zeros, and any before the first sound, are not
 * kept. Fails when the page's audio graph cannot be made or does not start,
 * when no sound comes within a few seconds (`NoSoundError`), and when the
 * microphone goes meanwhile (`MicrophoneLostError`).
 *
 * Once recording, only the user (`stop`), the microphone going (its track
 * ends, the audio graph stops or stops handing over blocks) or the longest
 * recording end it; exact zeros do not, however long. `onEnded` tells the
 * last two: the recording has then ended, and `stop` gives what it holds,
 * everything heard until then. The stream stays the caller's to stop.
 */
export async function startRecorder(stream: MediaStream, onEnded: (why: RecordingEnd) => void): Promise<Recorder> {
  const context = new AudioContext();
  const blocks: Int16Array[] = [];
  let nextBlock: (() => void) | null = null;
  let ended = false;
  let flowing = false;
  let kept = 0; // samples recorded
  // Until it answers, a loss fails the start; once recording, it is told.
  let recording = false;
  let lostHow: string | null = null;
  let waiting: { sound(): void; lost(how: string): void } | null = null;
  let lastBlock = performance.now();
  let lastCheck = lastBlock;
  let watch: ReturnType<typeof setInterval> | undefined;
  const tracks = stream.getAudioTracks();
  // A context slower than speech recognition's rate is kept as it is.
  const rate = Math.min(RECORDING_RATE, Math.round(context.sampleRate));
  const longest = rate * LONGEST_RECORDING_S;
  const end = () => {
    if (ended) return;
    ended = true;
    clearInterval(watch);
    for (const track of tracks) track.removeEventListener('ended', trackEnded);
    context.removeEventListener('statechange', stateChanged);
    nextBlock?.();
    void context.close().catch(() => undefined);
  };
  // Stopped by the user: a loss while its last block is awaited is no news.
  let stopping = false;
  // What was heard until the microphone went stays the user's.
  const lose = (how: string) => {
    if (ended) return;
    end();
    if (stopping) return;
    if (recording) {
      console.warn(`[recorder] the microphone went away: ${how}`);
      onEnded('microphone-lost');
      return;
    }
    lostHow = how;
    waiting?.lost(how);
  };
  function trackEnded() {
    lose('its track ended');
  }
  function stateChanged() {
    if (context.state !== 'running') lose(`the audio graph is ${context.state}`);
  }
  try {
    const source = context.createMediaStreamSource(stream);
    // The deprecated script processor, since a worklet's module would need a
    // script file of its own beside the page; it hands each block to the
    // page's thread, which keeps up easily while the overlay only records.
    const tap = context.createScriptProcessor(BLOCK_FRAMES, 1, 1);
    // The processor runs only while connected to the output; nothing is heard.
    const mute = context.createGain();
    mute.gain.value = 0;
    const downsampler = new Downsampler(context.sampleRate, rate);
    tap.onaudioprocess = (event) => {
      if (ended) return;
      lastBlock = performance.now();
      let samples = event.inputBuffer.getChannelData(0);
      if (!flowing) {
        const from = firstSound(samples);
        if (from < 0) return;
        flowing = true;
        samples = samples.subarray(from);
        waiting?.sound();
      }
      const block = downsampler.push(samples).subarray(0, Math.max(0, longest - kept));
      blocks.push(block);
      kept += block.length;
      nextBlock?.();
      if (kept >= longest && !stopping) {
        end();
        console.warn('[recorder] the recording reached its longest');
        if (recording) onEnded('longest');
      }
    };
    source.connect(tap);
    tap.connect(mute);
    mute.connect(context.destination);
    if (tracks.length === 0 || tracks.some((track) => track.readyState === 'ended'))
      throw new MicrophoneLostError('its track had ended');
    for (const track of tracks) track.addEventListener('ended', trackEnded);
    await Promise.race([context.resume().catch(() => undefined), delay(START_BOUND_MS)]);
    if (lostHow !== null) throw new MicrophoneLostError(lostHow);
    if (context.state !== 'running') throw new Error(`the audio graph did not start (${context.state})`);
    context.addEventListener('statechange', stateChanged);
    lastBlock = lastCheck = performance.now();
    watch = setInterval(() => {
      const now = performance.now();
      // A track stopped here ends without its event.
      if (tracks.some((track) => track.readyState === 'ended')) lose('its track ended');
      else if (stalled(now, lastBlock, lastCheck)) lose('the audio graph stopped handing over blocks');
      lastCheck = now;
    }, STALL_CHECK_MS);
    if (!flowing) {
      await new Promise<void>((resolve, reject) => {
        const bound = setTimeout(() => reject(new NoSoundError()), SOUND_BOUND_MS);
        waiting = {
          sound() {
            clearTimeout(bound);
            resolve();
          },
          lost(how) {
            clearTimeout(bound);
            reject(new MicrophoneLostError(how));
          },
        };
      });
    }
    waiting = null;
    recording = true;
  } catch (error) {
    end();
    throw error;
  }
  const blockMs = (BLOCK_FRAMES / context.sampleRate) * 1000;
  return {
    async stop() {
      stopping = true;
      // What was heard up to now is still in the processor's current block.
      if (!ended)
        await Promise.race([new Promise<void>((resolve) => (nextBlock = resolve)), delay(blockMs + LAST_BLOCK_SLACK_MS)]);
      end();
      return {
        audio: new Blob([wavFile(blocks, rate)], { type: RECORDING_TYPE }),
        heard: holdsSound(blocks),
      };
    },
    discard() {
      end();
      blocks.length = 0;
    },
  };
}

function delay(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}
