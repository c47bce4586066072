// The bottom of the overlay: the text field (or the voice level display, or a
// voice error), the Ask/Act switch, the agent and model badges, and the
// microphone, history, Stop and Send buttons. The overlay owns the text and
// the submit logic; this bar reports the user's actions back.
import { ArrowUp, CircleNotch, ClockCounterClockwise, Microphone, Robot, Stop, WarningCircle } from '@phosphor-icons/react';
import { memo, useEffect, useImperativeHandle, useRef, useState, type Ref } from 'react';
import { errorText, invoke } from '../bridge';
import {
  MICROPHONE_LOST,
  MICROPHONE_LOST_WHILE_RECORDING,
  modelBadgeText,
  NOTHING_RECORDED,
  placeholderFor,
  RECORDING_AT_LONGEST,
  voiceErrorText,
} from './input';
import { MicrophoneLostError, NoSoundError, startRecorder, type Recorder, type RecordingEnd } from './recorder';
import type { QuickAction, Status } from './store';
import { VoiceVisualizer } from './VoiceVisualizer';
import styles from './Overlay.module.css';

export interface InputBarProps {
  onSubmit(text: string): void;
  status: Status;
  model: string;
  value: string;
  onChange(text: string): void;
  onAgentModeToggle?: () => void;
  agentMode?: boolean;
  onHistoryToggle?: () => void;
  onListeningChange?: (listening: boolean) => void;
  showModel?: boolean;
  agent?: { name: string };
  onStop?: () => void;
  /** What the overlay may ask of the bar: the keyboard for the text field, an end to voice input. */
  controls?: Ref<InputBarControls>;
}

export interface InputBarControls {
  /** Gives the text field the keyboard (shortly, once the window has taken it). */
  focusField(): void;
  /**
   * Ends voice input without a question: a recording stops and is thrown
   * away, the microphone is let go, and a transcript still on its way is
   * dropped.
   */
  discardVoice(): void;
}

const VOICE_ERROR_MS = 8000;
const FOCUS_DELAY_MS = 50;

/** The recording's base64, without the data-address prefix. */
function base64Of(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const address = String(reader.result ?? '');
      resolve(address.slice(address.indexOf(',') + 1));
    };
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(blob);
  });
}

export const InputBar = memo(function InputBar({
  onSubmit,
  status,
  model,
  value,
  onChange,
  onAgentModeToggle,
  agentMode = false,
  onHistoryToggle,
  onListeningChange,
  showModel = true,
  agent,
  onStop,
  controls,
}: InputBarProps) {
  const [stream, setStream] = useState<MediaStream | null>(null);
  // From the press until sound flows from the microphone (or it fails): the
  // system may take seconds to open it, and a sound server a second or two
  // more to deliver; the button shows at once that it is on its way, and
  // the level display, once it records.
  const [opening, setOpening] = useState(false);
  const [recording, setRecording] = useState(false);
  const [transcribing, setTranscribing] = useState(false);
  const [voiceError, setVoiceError] = useState<string | null>(null);
  const recorder = useRef<Recorder | null>(null);
  const errorTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const field = useRef<HTMLInputElement>(null);
  const microphoneInUse = useRef<MediaStream | null>(null);
  // Counts voice inputs; a step that finds another number was discarded meanwhile.
  const voiceRun = useRef(0);
  // The voice input under way, from the press to its end: a press meanwhile
  // never starts a second one.
  const voiceActive = useRef(false);
  const focusTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  // The latest callbacks, for the recorder's events that outlive a render.
  const callbacks = useRef({ onChange, onSubmit, onListeningChange });
  callbacks.current = { onChange, onSubmit, onListeningChange };

  const busy = status === 'thinking' || status === 'streaming';
  const trimmed = value.trim();

  useEffect(
    () => () => {
      clearTimeout(errorTimer.current);
      clearTimeout(focusTimer.current);
      // Gone with a recording under way: the microphone is let go.
      voiceRun.current += 1;
      recorder.current?.discard();
      microphoneInUse.current?.getTracks().forEach((track) => track.stop());
    },
    [],
  );
  // On first showing, and whenever voice input is over, the field takes the focus.
  useEffect(() => {
    if (opening || recording || transcribing) return;
    const timer = setTimeout(() => field.current?.focus(), FOCUS_DELAY_MS);
    return () => clearTimeout(timer);
  }, [opening, recording, transcribing]);

  const showVoiceError = (text: string) => {
    setVoiceError(text);
    clearTimeout(errorTimer.current);
    errorTimer.current = setTimeout(() => setVoiceError(null), VOICE_ERROR_MS);
  };

  const releaseMicrophone = (microphone: MediaStream | null) => {
    microphone?.getTracks().forEach((track) => track.stop());
    if (microphoneInUse.current === microphone) microphoneInUse.current = null;
  };

  // The end of a voice input of this run, whatever became of it.
  const finishVoice = (run: number) => {
    if (run !== voiceRun.current) return;
    voiceActive.current = false;
    setTranscribing(false);
    callbacks.current.onListeningChange?.(false);
  };

  const transcribe = async (made: Recorder, microphone: MediaStream | null, run: number) => {
    setStream(null);
    setVoiceError(null);
    setTranscribing(true);
    try {
      // The microphone is let go once the recorder has what it heard last.
      const recording = await made.stop();
      releaseMicrophone(microphone);
      if (run !== voiceRun.current) return;
      if (!recording.heard) {
        showVoiceError(NOTHING_RECORDED);
        return;
      }
      const audioBase64 = await base64Of(recording.audio);
      const transcript = String(
        (await invoke<string>('transcribe_audio', { audioBase64, mimeType: recording.audio.type })) ?? '',
      ).trim();
      if (run !== voiceRun.current) return;
      if (transcript !== '') {
        callbacks.current.onChange(transcript);
        callbacks.current.onSubmit(transcript);
      }
    } catch (error) {
      if (run === voiceRun.current) showVoiceError(voiceErrorText(errorText(error)));
    } finally {
      finishVoice(run);
    }
  };

  const discardVoice = () => {
    const active = voiceActive.current;
    voiceRun.current += 1;
    voiceActive.current = false;
    recorder.current?.discard();
    recorder.current = null;
    releaseMicrophone(microphoneInUse.current);
    setStream(null);
    setOpening(false);
    setRecording(false);
    setTranscribing(false);
    if (active) callbacks.current.onListeningChange?.(false);
  };

  // The recording ended before the user stopped it (the microphone went
  // away, or it reached its longest): what it heard is asked as if the user
  // had stopped it, and the user is told why it ended.
  const recordingEnded = (run: number, why: RecordingEnd) => {
    const made = recorder.current;
    if (run !== voiceRun.current || !made) return;
    recorder.current = null;
    setRecording(false);
    void transcribe(made, microphoneInUse.current, run);
    showVoiceError(why === 'longest' ? RECORDING_AT_LONGEST : MICROPHONE_LOST_WHILE_RECORDING);
  };

  const focusField = () => {
    clearTimeout(focusTimer.current);
    focusTimer.current = setTimeout(() => field.current?.focus(), FOCUS_DELAY_MS);
  };

  const latestEnded = useRef(recordingEnded);
  latestEnded.current = recordingEnded;
  const latestControls = useRef({ focusField, discardVoice });
  latestControls.current = { focusField, discardVoice };
  useImperativeHandle(
    controls,
    () => ({
      focusField: () => latestControls.current.focusField(),
      discardVoice: () => latestControls.current.discardVoice(),
    }),
    [],
  );

  const startRecording = async () => {
    if (voiceActive.current) return;
    voiceActive.current = true;
    // Said first, so the overlay stays open while the system asks for permission.
    onListeningChange?.(true);
    const run = ++voiceRun.current;
    setOpening(true);
    let microphone: MediaStream | null = null;
    try {
      microphone = await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
      // Discarded while the system was still asking: let the device go at once.
      if (run !== voiceRun.current) {
        releaseMicrophone(microphone);
        return;
      }
      microphoneInUse.current = microphone;
      const made = await startRecorder(microphone, (why) => latestEnded.current(run, why));
      if (run !== voiceRun.current) {
        made.discard();
        releaseMicrophone(microphone);
        return;
      }
      recorder.current = made;
      setStream(microphone);
      setOpening(false);
      setRecording(true);
    } catch (error) {
      releaseMicrophone(microphone);
      if (run !== voiceRun.current) return;
      console.warn(`[InputBar] voice input could not start: ${errorText(error)}`);
      voiceActive.current = false;
      setOpening(false);
      setStream(null);
      if (error instanceof NoSoundError) showVoiceError(NOTHING_RECORDED);
      else if (error instanceof MicrophoneLostError) showVoiceError(MICROPHONE_LOST);
      onListeningChange?.(false);
    }
  };

  const stopRecording = () => {
    const made = recorder.current;
    // Pressed again before sound came: nothing was recorded.
    if (!made) {
      discardVoice();
      return;
    }
    recorder.current = null;
    setRecording(false);
    void transcribe(made, microphoneInUse.current, voiceRun.current);
  };

  const submit = () => {
    if (busy || trimmed === '') return;
    onSubmit(trimmed);
  };

  const agentName = agent?.name;
  return (
    <div className={styles.inputBar}>
      <div className={styles.inputRow}>
        {voiceError !== null ? (
          <div className={styles.sttError} role="alert" title={voiceError}>
            <WarningCircle size={16} aria-hidden />
            <span className={styles.sttErrorText}>{voiceError}</span>
          </div>
        ) : recording && stream ? (
          <div className={styles.visualizerWrap}>
            <VoiceVisualizer stream={stream} />
          </div>
        ) : (
          <input
            ref={field}
            className={styles.input}
            type="text"
            aria-label="Message"
            autoComplete="off"
            spellCheck={false}
            value={value}
            disabled={busy || transcribing}
            placeholder={placeholderFor({ transcribing, busy, agentName, act: agentMode })}
            onChange={(event) => onChange(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === 'Enter') {
                event.preventDefault();
                submit();
              }
            }}
          />
        )}
      </div>
      <div className={styles.controlRow}>
        {agent && (
          <span className={`${styles.contextChip} ${styles.contextChipApp}`} title={`${agent.name} answers`}>
            <Robot size={14} aria-hidden />
            <span className={styles.chipText}>{agent.name}</span>
          </span>
        )}
        {onAgentModeToggle && (
          <div className={styles.modeSwitch} role="group" aria-label="Mode">
            <button
              type="button"
              aria-pressed={!agentMode}
              title="Answers only"
              onClick={() => agentMode && onAgentModeToggle()}
            >
              Ask
            </button>
            <button
              type="button"
              aria-pressed={agentMode}
              title={agent ? 'Takes over your mouse and keyboard until the task is done' : 'Can use tools on this computer'}
              onClick={() => !agentMode && onAgentModeToggle()}
            >
              Act
            </button>
          </div>
        )}
        {showModel && (
          <span className={styles.modelBadge} title={model}>
            {modelBadgeText(model)}
          </span>
        )}
        <span className={styles.grow} />
        {!transcribing &&
          (opening ? (
            <button
              type="button"
              className={styles.micBtn}
              title="Opening the microphone…"
              aria-label="Cancel voice input"
              disabled={busy}
              onClick={stopRecording}
            >
              <CircleNotch size={16} className={styles.spinning} aria-hidden />
            </button>
          ) : recording ? (
            <button
              type="button"
              className={`${styles.micBtn} ${styles.micBtnActive}`}
              title="Stop recording"
              aria-label="Stop recording"
              disabled={busy}
              onClick={stopRecording}
            >
              <Stop size={14} weight="fill" aria-hidden />
            </button>
          ) : (
            <button
              type="button"
              className={styles.micBtn}
              title="Voice input"
              aria-label="Start voice input"
              disabled={busy}
              onClick={() => void startRecording()}
            >
              <Microphone size={16} aria-hidden />
            </button>
          ))}
        {onHistoryToggle && (
          <button
            type="button"
            className={styles.historyToggleBtn}
            title="Session history (Ctrl+H)"
            aria-label="Toggle history"
            onClick={onHistoryToggle}
          >
            <ClockCounterClockwise size={16} aria-hidden />
          </button>
        )}
        {busy && onStop ? (
          <button type="button" className={styles.stopBtn} onClick={onStop}>
            <Stop size={14} weight="fill" aria-hidden />
            Stop
          </button>
        ) : (
          !recording &&
          !opening &&
          !transcribing && (
            <button
              type="button"
              className={styles.sendBtn}
              title="Send (Enter)"
              disabled={busy || trimmed === ''}
              onClick={submit}
            >
              {busy ? (
                <CircleNotch size={16} className={styles.spinning} aria-label="Responding" />
              ) : (
                <>
                  Send
                  <ArrowUp size={14} weight="bold" aria-hidden />
                </>
              )}
            </button>
          )
        )}
      </div>
    </div>
  );
});

export interface QuickActionsProps {
  actions: QuickAction[];
  onSelect(prompt: string): void;
  visible: boolean;
}

export function QuickActions({ actions, onSelect, visible }: QuickActionsProps) {
  if (!visible || actions.length === 0) return null;
  return (
    <div className={styles.quickActions}>
      {actions.map((action) => (
        <button key={action.label} type="button" className={styles.chip} onClick={() => onSelect(action.prompt)}>
          {action.label}
        </button>
      ))}
    </div>
  );
}
