// The stand-in for a view whose own screen is still to come: a panel in the
// theme that names the view.
import styles from './Placeholder.module.css';

export interface PlaceholderProps {
  /** The text that names the view. */
  title: string;
  /** Whether pressing on the panel moves the frameless window. */
  dragRegion?: boolean;
}

export function Placeholder({ title, dragRegion = false }: PlaceholderProps) {
  return (
    <div className={styles.panel} data-drag-region={dragRegion ? '' : undefined}>
      <h1 className={styles.title}>{title}</h1>
    </div>
  );
}

export interface ActPlaceholderProps {
  title: string;
  /** The root class of the Act-mode window: "barRoot" or "hud". */
  rootClass: 'barRoot' | 'hud';
  /** The task's phase, which tints the tag; none before the first status. */
  phase?: string;
}

export function ActPlaceholder({ title, rootClass, phase }: ActPlaceholderProps) {
  return (
    <div className={`${rootClass} ${styles.actRoot}`} data-phase={phase}>
      <div className={styles.tag}>
        <h1 className={styles.title}>{title}</h1>
      </div>
    </div>
  );
}
