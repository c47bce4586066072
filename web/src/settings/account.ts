// Records of the account and permission commands as the panes read them, and
// the pure rules of the Profile and Support panes: the avatar's letter, the
// feedback form's limits and when it may be sent, and the message a reported
// reply fills in.

/** The account standing, as `account_state` answers and "account-changed" carries it. */
export interface Standing {
  signed_in: boolean;
  email: string;
  name: string;
  server: boolean;
  /**
   * While the keyring owes something (a sign-out's removal, the read of the sign-in, a renewed
   * sign-in's write), the sentence that says so.
   */
  notice?: string;
}

/** The running program, as `app_info` answers it. */
export interface AppInfo {
  version: string;
  os: string;
}

/** The two desktop permissions, as `mac_permissions` answers them. */
export interface Permissions {
  accessibility: boolean;
  screen_recording: boolean;
}

/** The letter in the avatar: the name's first character, else the e-mail's, else "?". */
export function avatarLetter(standing: Pick<Standing, 'name' | 'email'> | null): string {
  const source = standing?.name.trim() || standing?.email.trim() || '?';
  // One whole character, also when it lies outside the basic plane.
  return [...source][0].toUpperCase();
}

export type FeedbackKind = 'bug' | 'idea' | 'other';

export interface FeedbackKindSpec {
  id: FeedbackKind;
  button: string;
  label: string;
  placeholder?: string;
}

export const FEEDBACK_KINDS: readonly FeedbackKindSpec[] = [
  {
    id: 'bug',
    button: 'Bug',
    label: 'What went wrong?',
    placeholder: 'What you did, what you expected, what happened instead',
  },
  { id: 'idea', button: 'Idea', label: 'What would you like to see?' },
  { id: 'other', button: 'Other', label: 'What is on your mind?' },
];

/** The message box takes at most this many characters (UTF-16 code units). */
export const MESSAGE_LIMIT = 4000;
/** A message is sent only with at least this many characters after trimming. */
export const MESSAGE_MINIMUM = 5;
/** A reported reply goes into the message cut to this many characters. */
export const REPORT_LIMIT = 3500;

export const REPORT_LEAD = 'What is wrong with this reply: \n\nThe reply:\n';

/** Whether Send is enabled. */
export function canSend(message: string, signedIn: boolean, sending: boolean): boolean {
  return signedIn && !sending && message.trim().length >= MESSAGE_MINIMUM;
}

/** The message that a reported reply fills in, replacing what was typed. */
export function reportMessage(reply: string): string {
  return REPORT_LEAD + reply.slice(0, REPORT_LIMIT);
}

/** The maker's address for writing to us directly. */
export const CONTACT_ADDRESS = 'hello@tarvik.app';
