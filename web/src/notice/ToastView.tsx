// The start-up notice: a small card that says the program runs and how to
// call it, or, when the core has a problem to say at start (a settings file
// it could not read), that sentence instead. The core shows it for a few
// seconds; Dismiss closes it at once.
import { CursorClick, WarningCircle, X } from '@phosphor-icons/react';
import { useEffect, useState } from 'react';
import { invoke, send } from '../bridge';
import styles from './Toast.module.css';

export function ToastView() {
  const [problem, setProblem] = useState<string | null>(null);
  useEffect(() => {
    // Without an answer the card stays as it is: there is nothing else to say.
    invoke<unknown>('notice_problem').then(
      (answer) => setProblem(typeof answer === 'string' && answer ? answer : null),
      () => {},
    );
  }, []);
  return (
    <div className={styles.toast} role="status">
      <div className={styles.icon}>
        {problem ? <WarningCircle size={18} aria-hidden /> : <CursorClick size={18} aria-hidden />}
      </div>
      <div className={styles.text}>
        <div className={styles.title}>{problem ? 'Tarvik could not read its settings' : 'Tarvik is running'}</div>
        <div className={problem ? styles.problem : styles.detail}>{problem ?? 'Shake your mouse to open it.'}</div>
      </div>
      <button
        type="button"
        className={styles.close}
        aria-label="Dismiss"
        onClick={() => send('ToastView', 'notice_close')}
      >
        <X size={13} aria-hidden />
      </button>
    </div>
  );
}
