// The start-up notice: a small card that says the program runs and how to
// call it. The core shows it for 3 s; Dismiss closes it at once.
import { CursorClick, X } from '@phosphor-icons/react';
import { send } from '../bridge';
import styles from './Toast.module.css';

export function ToastView() {
  return (
    <div className={styles.toast} role="status">
      <div className={styles.icon}>
        <CursorClick size={18} aria-hidden />
      </div>
      <div className={styles.text}>
        <div className={styles.title}>Tarvik is running</div>
        <div className={styles.detail}>Shake your mouse to open it.</div>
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
