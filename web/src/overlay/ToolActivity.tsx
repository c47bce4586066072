// What an assistant is doing with tools, in one line, and the card that asks
// the user to allow or deny a risky step (denied by itself after 30 s).
import { Check, CircleNotch, ShieldWarning, X } from '@phosphor-icons/react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, invoke } from '../bridge';
import { overlayStore, type ApprovalRequest, type ToolCall } from './store';
import { formatApprovalArgs, toolLabel } from './tools';
import styles from './Overlay.module.css';

export function ToolLog({ toolCalls }: { toolCalls: ToolCall[] }) {
  if (toolCalls.length === 0) return null;
  const last = toolCalls[toolCalls.length - 1];
  const tone = last.status === 'done' ? styles.toolEntryDone : last.status === 'error' ? styles.toolEntryError : '';
  let trailing = '';
  if (toolCalls.length >= 2) trailing = `${toolCalls.length} steps`;
  else if (last.status !== 'pending' && typeof last.duration_ms === 'number') trailing = `${last.duration_ms}ms`;
  return (
    <div className={styles.toolLog}>
      <div className={`${styles.toolEntry} ${tone}`} data-status={last.status}>
        <span className={styles.toolStatus}>
          {last.status === 'pending' ? (
            <CircleNotch size={14} className={styles.toolStatusSpinning} aria-hidden />
          ) : last.status === 'done' ? (
            <Check size={14} aria-hidden />
          ) : (
            <X size={14} aria-hidden />
          )}
        </span>
        <span className={styles.toolName}>{toolLabel(String(last.name ?? ''), last.args)}</span>
        {trailing !== '' && <span className={styles.toolDuration}>{trailing}</span>}
      </div>
    </div>
  );
}

// The core waits as long for the answer, counted from when it asked; the card
// counts from when it opened, later, so it never gives up before the core.
const APPROVAL_SECONDS = 30;

/**
 * One approval request. The overlay gives each request a card of its own (keyed
 * by its call id), so a request that replaces another starts its own full
 * countdown and the earlier one's timer can never answer it.
 */
export function ApprovalCard({ request }: { request: ApprovalRequest }) {
  const [secondsLeft, setSecondsLeft] = useState(APPROVAL_SECONDS);
  const denyButton = useRef<HTMLButtonElement>(null);
  const callId = request.call_id;

  const answer = useCallback(
    (allow: boolean) => {
      overlayStore.getState().setApproval(null);
      const cmd = allow ? 'approve_tool_call' : 'reject_tool_call';
      invoke(cmd, { callId }).catch((error) => console.error(`[ApprovalCard] ${cmd} failed: ${errorText(error)}`));
    },
    [callId],
  );

  useEffect(() => {
    denyButton.current?.focus();
    let left = APPROVAL_SECONDS;
    const timer = setInterval(() => {
      // A card another request has replaced never answers, even when its
      // timer runs before the page has taken the card down.
      if (overlayStore.getState().approval?.call_id !== callId) {
        clearInterval(timer);
        return;
      }
      if (left <= 1) {
        clearInterval(timer);
        answer(false);
        return;
      }
      left -= 1;
      setSecondsLeft(left);
    }, 1000);
    return () => clearInterval(timer);
  }, [answer, callId]);

  return (
    <div className={styles.approvalOverlay}>
      <div className={styles.approvalCard} role="alertdialog" aria-labelledby="approval-title">
        <div className={styles.approvalHeader} id="approval-title">
          <ShieldWarning size={18} aria-hidden />
          Permission needed
        </div>
        {request.description && <div className={styles.approvalDesc}>{request.description}</div>}
        <div className={styles.approvalArgs}>
          <pre>{formatApprovalArgs(String(request.tool ?? ''), request.args, request.arg_order)}</pre>
        </div>
        <div className={styles.approvalBtns}>
          <span className={styles.approvalCountdown}>Denies in {secondsLeft}s</span>
          <button ref={denyButton} type="button" className={styles.approvalDeny} onClick={() => answer(false)}>
            Deny
          </button>
          <button type="button" className={styles.approvalAllow} onClick={() => answer(true)}>
            Allow
          </button>
        </div>
      </div>
    </div>
  );
}
