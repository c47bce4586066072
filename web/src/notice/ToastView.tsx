// The start-up notice window's view. A stand-in for now.
import { Placeholder } from '../shell/Placeholder';

export function ToastView() {
  return <Placeholder title="Tarvik is running" />;
}
