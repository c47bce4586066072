// The Support tab: a feedback form sent to the account server (with the
// prefill of a reported reply), the contact address with a Copy button, and
// the running version.
import { Check, Copy } from '@phosphor-icons/react';
import { useEffect, useState } from 'react';
import { errorText, invoke } from '../bridge';
import {
  canSend,
  CONTACT_ADDRESS,
  FEEDBACK_KINDS,
  MESSAGE_LIMIT,
  reportMessage,
  type AppInfo,
  type FeedbackKind,
} from './account';
import { useMounted } from './ProfilePane';
import s from './settings.module.css';
import styles from './SupportPane.module.css';

/** How long the Copy button reads "Copied". */
export const COPIED_MS = 2000;

export interface SupportPaneProps {
  signedIn: boolean;
  /** A reply the user chose to report; empty when there is none. */
  reportText: string;
  /** Empties the report text once the pane has taken it. */
  onReportTaken(): void;
}

export function SupportPane({ signedIn, reportText, onReportTaken }: SupportPaneProps) {
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [kind, setKind] = useState<FeedbackKind>('bug');
  const [message, setMessage] = useState('');
  const [sending, setSending] = useState(false);
  const [sent, setSent] = useState(false);
  const [error, setError] = useState('');
  const [copied, setCopied] = useState(false);
  const mounted = useMounted();

  useEffect(() => {
    invoke<AppInfo>('app_info').then(
      (answer) => {
        if (mounted.current) setInfo(answer);
      },
      () => {},
    );
  }, [mounted]);

  useEffect(() => {
    if (reportText === '') return;
    setKind('other');
    setSent(false);
    setMessage(reportMessage(reportText));
    onReportTaken();
  }, [reportText, onReportTaken]);

  const sendFeedback = () => {
    setSending(true);
    setError('');
    invoke('account_feedback', { kind, message }).then(
      () => {
        if (!mounted.current) return;
        setSent(true);
        setMessage('');
        setSending(false);
      },
      (failure) => {
        if (!mounted.current) return;
        setError(errorText(failure));
        setSending(false);
      },
    );
  };

  const copyAddress = () => {
    navigator.clipboard.writeText(CONTACT_ADDRESS).then(
      () => {
        if (!mounted.current) return;
        setCopied(true);
        setTimeout(() => {
          if (mounted.current) setCopied(false);
        }, COPIED_MS);
      },
      () => {},
    );
  };

  const spec = FEEDBACK_KINDS.find((option) => option.id === kind)!;
  return (
    <>
      <section className={s.section}>
        <h2 className={s.sectionTitle}>Report a bug or share an idea</h2>
        {sent ? (
          <div className={styles.thanks}>
            <p>
              <Check size={14} aria-hidden /> Thank you. We read every message.
            </p>
            <div className={s.buttonRow}>
              <button type="button" className={s.secondary} onClick={() => setSent(false)}>
                Send another
              </button>
            </div>
          </div>
        ) : (
          <>
            <div className={s.segmented} role="group" aria-label="What is this about?">
              {FEEDBACK_KINDS.map((option) => (
                <button
                  key={option.id}
                  type="button"
                  className={s.segment}
                  aria-pressed={kind === option.id}
                  onClick={() => setKind(option.id)}
                >
                  {option.button}
                </button>
              ))}
            </div>
            <div className={s.field}>
              <label className={s.label} htmlFor="feedback-message">
                {spec.label}
              </label>
              <textarea
                id="feedback-message"
                className={s.textarea}
                rows={4}
                maxLength={MESSAGE_LIMIT}
                placeholder={spec.placeholder}
                value={message}
                onChange={(event) => setMessage(event.target.value)}
              />
            </div>
            <p className={`${s.help} ${styles.note}`}>
              We send your message, the app and system version, and your account email so we can reply. Never your
              screen.
            </p>
            <div className={s.buttonRow}>
              <button
                type="button"
                className={s.primary}
                disabled={!canSend(message, signedIn, sending)}
                onClick={sendFeedback}
              >
                {sending ? 'Sending…' : 'Send'}
              </button>
            </div>
            {error && (
              <p className={`${s.error} ${styles.error}`} role="alert">
                {error}
              </p>
            )}
          </>
        )}
      </section>
      <section className={s.section}>
        <h2 className={s.sectionTitle}>Or write to us</h2>
        <div className={styles.contact}>
          <code className={styles.address}>{CONTACT_ADDRESS}</code>
          <button type="button" className={s.secondary} onClick={copyAddress}>
            {copied ? <Check size={14} aria-hidden /> : <Copy size={14} aria-hidden />}
            {copied ? 'Copied' : 'Copy'}
          </button>
        </div>
        {info && <p className={`${s.help} ${styles.version}`}>Tarvik {info.version}</p>}
      </section>
    </>
  );
}
