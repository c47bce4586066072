// The settings window's view. A stand-in for now; its panel already moves the
// frameless window.
import { Placeholder } from '../shell/Placeholder';

export function SettingsView() {
  return <Placeholder title="Tarvik — Settings" dragRegion />;
}
