// The two things the assistant needs from the desktop, with what to do about
// each one still missing: X has nothing to switch on from here, so the panel
// explains instead of offering a button that could not act. Shown in the
// Configuration tab and in the welcome window; it renders nothing until the
// first answer and while both are on, but keeps asking every 2 s so a change
// shows up by itself.
import { CheckCircle } from '@phosphor-icons/react';
import { useEffect, useState } from 'react';
import { errorText, invoke } from '../bridge';
import type { Permissions } from './account';
import { ACCESS_FIXES, ACCESS_NAMES, ACCESS_RESTART } from './desktopAccess';
import styles from './PermissionsPanel.module.css';

export const PERMISSION_POLL_MS = 2000;

const ROWS: readonly { id: keyof Permissions; name: string; reason: string }[] = [
  {
    id: 'accessibility',
    name: ACCESS_NAMES.accessibility,
    reason: 'To read your selection, insert answers and use Act mode.',
  },
  { id: 'screen_recording', name: ACCESS_NAMES.screen_recording, reason: 'To see what you are asking about.' },
];

export function PermissionsPanel({ className }: { className?: string }) {
  const [state, setState] = useState<Permissions | null>(null);

  useEffect(() => {
    let mounted = true;
    const ask = () =>
      invoke<Permissions>('mac_permissions').then(
        (answer) => {
          if (mounted) setState(answer);
        },
        (error) => console.error(`[PermissionsPanel] mac_permissions failed: ${errorText(error)}`),
      );
    ask();
    const timer = setInterval(ask, PERMISSION_POLL_MS);
    return () => {
      mounted = false;
      clearInterval(timer);
    };
  }, []);

  if (!state || ROWS.every((row) => state[row.id])) return null;
  return (
    <section aria-label="Permissions" className={`${styles.panel} ${className ?? styles.standalone}`}>
      {ROWS.map((row) => (
        <div key={row.id} className={styles.row}>
          <div className={styles.text}>
            <div className={styles.name}>{row.name}</div>
            <div className={styles.reason}>{state[row.id] ? row.reason : ACCESS_FIXES[row.id]}</div>
          </div>
          {state[row.id] ? (
            <span className={styles.on}>
              <CheckCircle size={16} weight="fill" aria-hidden />
              On
            </span>
          ) : (
            <span className={styles.off}>Missing</span>
          )}
        </div>
      ))}
      <p className={styles.note}>{ACCESS_RESTART}</p>
    </section>
  );
}
