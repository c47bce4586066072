// Opening an address with the user's default application (a web address in
// the browser, mailto: in the mail program) through the shell. The shell
// decides which addresses it accepts and fails the call for the others; the
// page asks only for addresses that `isOpenableAddress` takes, the shell's
// own rule, so what the page shows as openable is what the shell opens.
import { invoke } from './ipc';

// The shell's rule, case for case (its table of cases is shared with the
// shell's tests): "mailto:", "tel:", "http://" or "https://" in lower case,
// then a letter, digit or underscore of any script, then at least one more
// character; and nowhere white space, a control character or a lone half of
// a surrogate pair (the shell takes only valid UTF-8).
const OPEN_RULE = /^(?:mailto:|tel:|https?:\/\/)[\p{L}\p{N}_]./u;
const NEVER_IN_ADDRESS = /[\u0000-\u0020\u007f-\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]|[\ud800-\udfff]/u;

/** Whether the shell opens `address` (exactly as given: nothing is trimmed or ignored). */
export function isOpenableAddress(address: string): boolean {
  return OPEN_RULE.test(address) && !NEVER_IN_ADDRESS.test(address);
}

export async function openUrl(path: string): Promise<void> {
  await invoke('plugin:shell|open', { path });
}
