// The Act-mode control bar's view. A stand-in for now, tinted by the task's
// phase.
import { ActPlaceholder } from '../shell/Placeholder';
import { useTaskPhase } from './useTaskPhase';

export function ControlBarView() {
  return <ActPlaceholder title="Tarvik controls" rootClass="barRoot" phase={useTaskPhase()} />;
}
