// The welcome window: greets the user, leads a signed-out user through
// creating an account or signing in (both in the default browser), and once
// signed in shows the missing permissions and the way in. The window is only
// ever hidden, so a pending sign-in or an error survives a hide.
import { ArrowRight, CircleNotch, X } from '@phosphor-icons/react';
import { useEffect, useRef, useState } from 'react';
import { errorText, invoke, send } from '../bridge';
import { PermissionsPanel } from '../settings/PermissionsPanel';
import { useAccountState } from '../settings/useAccountState';
import { LOGO_URL } from './logo';
import { doneTitle, welcomeStep, type PendingSignIn } from './welcome';
import styles from './Welcome.module.css';

const close = () => send('WelcomeView', 'welcome_close');

export function WelcomeView() {
  const standing = useAccountState();
  const [pending, setPending] = useState<PendingSignIn>(null);
  const [error, setError] = useState('');
  const startButton = useRef<HTMLButtonElement>(null);
  // Numbers the attempts; the one whose number this holds is the current one.
  // Cancel and every new attempt move it on, so an older attempt's outcome,
  // whatever its words, changes nothing.
  const currentAttempt = useRef(0);
  const step = welcomeStep(standing, pending);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        close();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  useEffect(() => {
    if (step === 'done') startButton.current?.focus();
  }, [step]);

  const signIn = (kind: 'create' | 'sign-in') => {
    const attempt = ++currentAttempt.current;
    setPending(kind);
    setError('');
    invoke('account_sign_in', { create: kind === 'create' }).then(
      () => {
        if (attempt === currentAttempt.current) setPending(null);
      },
      (failure) => {
        // An attempt replaced by Cancel or by a newer attempt: nothing to say.
        if (attempt !== currentAttempt.current) return;
        setError(errorText(failure));
        setPending(null);
      },
    );
  };

  const cancel = () => {
    currentAttempt.current += 1;
    setPending(null);
    send('WelcomeView', 'account_cancel_sign_in');
  };

  const openSettings = () => {
    invoke('show_settings').then(close, (failure) =>
      console.error(`[WelcomeView] show_settings failed: ${errorText(failure)}`),
    );
  };

  const known = standing !== null;
  const stageClass = [styles.stage, step === 'done' && styles.arrived, pending && step !== 'done' && styles.holding]
    .filter(Boolean)
    .join(' ');

  return (
    <div className={styles.root}>
      <div className={styles.floor} aria-hidden />
      <div className={styles.dragStrip} data-drag-region="" />
      <button type="button" className={styles.close} title="Close (Esc)" aria-label="Close" onClick={close}>
        <X size={16} />
      </button>
      <div className={styles.left} aria-live="polite">
        <div className={styles.brand}>Tarvik</div>
        {step === 'start' && (
          <div key="start" className={styles.step}>
            <h1 className={styles.title}>
              Shake. Ask.
              <br />
              Done.
            </h1>
            <p className={styles.text}>Wave your mouse and an assistant appears beside it, ready to answer or do the job.</p>
            <div className={styles.buttons}>
              <button type="button" className={styles.primary} disabled={!known} onClick={() => signIn('create')}>
                Create account <ArrowRight size={16} weight="bold" aria-hidden />
              </button>
              <button type="button" className={styles.secondary} disabled={!known} onClick={() => signIn('sign-in')}>
                Sign in
              </button>
            </div>
            {error && (
              <p className={styles.error} role="alert">
                {error}
              </p>
            )}
            {standing?.notice && (
              <p className={styles.error} role="status">
                {standing.notice}
              </p>
            )}
          </div>
        )}
        {step === 'waiting' && (
          <div key="waiting" className={styles.step}>
            <h1 className={styles.title}>Finish in your browser.</h1>
            <p className={styles.text}>
              {pending === 'create' ? 'Create your account' : 'Sign in'} there, then this window updates by itself.
            </p>
            <p className={styles.waiting}>
              <CircleNotch size={16} className={styles.spin} aria-hidden />
              Waiting for you
            </p>
            <div className={styles.buttons}>
              <button type="button" className={styles.secondary} onClick={() => signIn(pending ?? 'sign-in')}>
                Open page again
              </button>
              <button type="button" className={styles.quiet} onClick={cancel}>
                Cancel
              </button>
            </div>
          </div>
        )}
        {step === 'done' && (
          <div key="done" className={styles.step}>
            <h1 className={styles.title}>{doneTitle(standing?.name ?? '')}</h1>
            <p className={styles.text}>Shake your mouse side to side, anywhere, to call your assistant.</p>
            {standing?.notice && (
              <p className={styles.error} role="status">
                {standing.notice}
              </p>
            )}
            <PermissionsPanel />
            <div className={styles.buttons}>
              <button type="button" className={styles.primary} ref={startButton} onClick={close}>
                Start using it
              </button>
              <button type="button" className={styles.secondary} onClick={openSettings}>
                Open settings
              </button>
            </div>
          </div>
        )}
      </div>
      <div className={stageClass} aria-hidden>
        <span className={`${styles.ring} ${styles.ring1}`} />
        <span className={`${styles.ring} ${styles.ring2}`} />
        <span className={`${styles.ring} ${styles.ring3}`} />
        <img className={`${styles.logo} ${styles.trail} ${styles.trailFar}`} src={LOGO_URL} alt="" draggable={false} />
        <img className={`${styles.logo} ${styles.trail} ${styles.trailNear}`} src={LOGO_URL} alt="" draggable={false} />
        <img className={`${styles.logo} ${styles.hero}`} src={LOGO_URL} alt="" draggable={false} />
      </div>
    </div>
  );
}
