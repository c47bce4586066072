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

/**
 * Starts recording the stream. Fails when the page's audio graph cannot be
 * made or does not start within a few seconds. The stream stays the caller's
 * to stop.
 */
export async function startRecorder(stream: MediaStream): Promise<Recorder> {
  const context = new AudioContext();
  const blocks: Int16Array[] = [];
  let nextBlock: (() => void) | null = null;
  let ended = false;
  // A context slower than speech recognition's rate is kept as it is.
  const rate = Math.min(RECORDING_RATE, Math.round(context.sampleRate));
  const end = () => {
    if (ended) return;
    ended = true;
    nextBlock?.();
    void context.close().catch(() => undefined);
  };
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
      blocks.push(downsampler.push(event.inputBuffer.getChannelData(0)));
      nextBlock?.();
    };
    source.connect(tap);
    tap.connect(mute);
    mute.connect(context.destination);
    await Promise.race([context.resume(), delay(START_BOUND_MS)]);
    if (context.state !== 'running') throw new Error(`the audio graph did not start (${context.state})`);
  } catch (error) {
    end();
    throw error;
  }
  const blockMs = (BLOCK_FRAMES / context.sampleRate) * 1000;
  return {
    async stop() {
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
