// The Act-mode effects layer's view. A stand-in for now, tinted by the task's
// phase.
import { ActPlaceholder } from '../shell/Placeholder';
import { useTaskPhase } from './useTaskPhase';

export function HudView() {
  return <ActPlaceholder title="Tarvik effects" rootClass="hud" phase={useTaskPhase()} />;
}
