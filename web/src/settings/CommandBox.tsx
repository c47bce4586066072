// One shell command in a box, with a button that copies it. After a copy the
// button shows a check mark for two seconds.
import { Check, Copy } from '@phosphor-icons/react';
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../bridge';
import styles from './AgentSettings.module.css';

/** How long the copy button shows its check mark. */
export const COPIED_MS = 2000;

export function CommandBox({ command }: { command: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = () => {
    navigator.clipboard.writeText(command).then(
      () => {
        setCopied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPIED_MS);
      },
      (error) => console.error(`[CommandBox] copying failed: ${errorText(error)}`),
    );
  };
  return (
    <div className={styles.command}>
      <code className={styles.commandText}>{command}</code>
      <button type="button" className={styles.eyeBtn} title="Copy command" aria-label="Copy command" onClick={copy}>
        {copied ? <Check size={16} /> : <Copy size={16} />}
      </button>
    </div>
  );
}
