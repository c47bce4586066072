// The welcome window's view. A stand-in for now; its panel already moves the
// frameless window.
import { Placeholder } from '../shell/Placeholder';

export function WelcomeView() {
  return <Placeholder title="Welcome to Tarvik" dragRegion />;
}
