// The overlay window's view: where the user asks. A stand-in for now.
import { Placeholder } from '../shell/Placeholder';

export function Overlay() {
  return <Placeholder title="Tarvik" />;
}
