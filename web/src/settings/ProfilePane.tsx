// The Profile tab: who is signed in, signing out, and the privacy note.
import { useEffect, useState } from 'react';
import { errorText, invoke } from '../bridge';
import { avatarLetter, type Standing } from './account';
import s from './settings.module.css';
import styles from './ProfilePane.module.css';

export function ProfilePane({ standing }: { standing: Standing | null }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const mounted = useMounted();

  const signOut = () => {
    setBusy(true);
    setError('');
    invoke('account_sign_out').then(
      // The core hides this window and shows the welcome; busy ends here too,
      // so the button works for the next account that signs in.
      () => {
        if (mounted.current) setBusy(false);
      },
      (failure) => {
        if (!mounted.current) return;
        setError(errorText(failure));
        setBusy(false);
      },
    );
  };

  const name = standing?.name.trim() ?? '';
  const email = standing?.email ?? '';
  return (
    <>
      <section className={s.section}>
        <h2 className={s.sectionTitle}>Your profile</h2>
        <div className={styles.who}>
          <div className={styles.avatar} aria-hidden>
            {avatarLetter(standing)}
          </div>
          <div className={styles.lines}>
            <div className={styles.name}>{name || email.trim() || 'Loading…'}</div>
            {name && <div className={s.help}>{email}</div>}
          </div>
        </div>
        <div className={s.buttonRow}>
          <button type="button" className={s.secondary} disabled={busy || !standing} onClick={signOut}>
            Sign out
          </button>
        </div>
        {error && (
          <p className={`${s.error} ${styles.error}`} role="alert">
            {error}
          </p>
        )}
        {standing?.notice && !error && (
          <p className={`${s.error} ${styles.error}`} role="status">
            {standing.notice}
          </p>
        )}
      </section>
      <section className={s.section}>
        <h2 className={s.sectionTitle}>Your privacy</h2>
        <p className={s.help}>
          Tarvik looks at your screen only when you shake the mouse and ask. Nothing is kept from it. The account
          server keeps only your account's email address, so you can sign in and we can reply to you.
        </p>
      </section>
    </>
  );
}

/** A ref that is true while the calling view is mounted. */
export function useMounted() {
  const [ref] = useState(() => ({ current: true }));
  useEffect(() => {
    ref.current = true;
    return () => {
      ref.current = false;
    };
  }, [ref]);
  return ref;
}
