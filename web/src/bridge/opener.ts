// Opening an address with the user's default application (a web address in
// the browser, mailto: in the mail program) through the shell. The shell
// decides which addresses it accepts and fails the call for the others.
import { invoke } from './ipc';

export async function openUrl(path: string): Promise<void> {
  await invoke('plugin:shell|open', { path });
}
