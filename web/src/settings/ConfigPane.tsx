// The Configuration tab: the permissions panel, the assistant (agents)
// section, answers, shake sensitivity with presets and sliders, and
// the built-in assistant's instructions; a footer saves or discards the
// working copy.
import { AgentSettings } from './AgentSettings';
import type { AppConfig } from './config';
import { currentPreset, SHAKE_PRESETS, SHAKE_SLIDERS, thumbPosition, type SliderSpec } from './config';
import { PermissionsPanel } from './PermissionsPanel';
import s from './settings.module.css';
import styles from './ConfigPane.module.css';

export interface ConfigPaneProps {
  config: AppConfig;
  dirty: boolean;
  justSaved: boolean;
  /** Why the last save was refused, said in the footer, or ''. */
  saveError?: string;
  onChange(partial: Partial<AppConfig>): void;
  onSave(): void;
  onDiscard(): void;
}

function Slider({ spec, config, onChange }: { spec: SliderSpec; config: AppConfig; onChange: ConfigPaneProps['onChange'] }) {
  const value = config[spec.key];
  const id = `slider-${spec.key}`;
  return (
    <div className={s.field}>
      <label className={s.label} htmlFor={id}>
        {spec.label}
        <span className={s.readout}>{spec.readout(value)}</span>
      </label>
      <input
        id={id}
        className={s.slider}
        type="range"
        min={spec.min}
        max={spec.max}
        step={spec.step}
        value={thumbPosition(spec, value)}
        onChange={(event) => onChange({ [spec.key]: Number(event.target.value) })}
      />
      {spec.key === 'reversal_threshold' && (
        <div className={s.sliderEnds}>
          <span>Easier to trigger</span>
          <span>Harder to trigger</span>
        </div>
      )}
    </div>
  );
}

export function ConfigPane({ config, dirty, justSaved, saveError = '', onChange, onSave, onDiscard }: ConfigPaneProps) {
  const preset = currentPreset(config);
  return (
    <>
      <div className={styles.body}>
        <PermissionsPanel className={styles.permissions} />

        <AgentSettings config={config} onChange={onChange} />

        <section className={s.section}>
          <h2 className={s.sectionTitle}>Answers</h2>
          <label className={s.checkRow}>
            <span className={s.checkText}>
              <span className={s.label}>Show answers only</span>
              <span className={s.hint}>Leaves out the introduction before an answer. Insert always does this.</span>
            </span>
            <input
              type="checkbox"
              className={s.checkbox}
              checked={config.clean_responses}
              onChange={(event) => onChange({ clean_responses: event.target.checked })}
            />
          </label>
        </section>

        <section className={s.section}>
          <h2 className={s.sectionTitle}>Shake</h2>
          <p className={s.sectionNote}>
            How easily a shake of the mouse calls the assistant. Restart the app to apply a change.
          </p>
          <div className={s.segmented} role="group" aria-label="Shake sensitivity">
            {SHAKE_PRESETS.map((option) => (
              <button
                key={option.id}
                type="button"
                className={s.segment}
                aria-pressed={preset?.id === option.id}
                onClick={() => onChange({ ...option.values })}
              >
                {option.label}
              </button>
            ))}
          </div>
          <details className={s.collapsible}>
            <summary>Fine tune{preset ? '' : ' (custom)'}</summary>
            {SHAKE_SLIDERS.map((spec) => (
              <Slider key={spec.key} spec={spec} config={config} onChange={onChange} />
            ))}
          </details>
        </section>

        <section className={s.section}>
          <details className={s.collapsible}>
            <summary>Advanced</summary>
            <div className={s.field}>
              <label className={s.label} htmlFor="system-prompt">
                Instructions for the built-in assistant
              </label>
              <textarea
                id="system-prompt"
                className={s.textarea}
                rows={3}
                value={config.system_prompt}
                onChange={(event) => onChange({ system_prompt: event.target.value })}
              />
            </div>
          </details>
        </section>
      </div>
      <footer className={styles.footer}>
        {saveError !== '' ? (
          <span className={`${styles.status} ${styles.refused}`} role="alert">
            {saveError}
          </span>
        ) : (
          dirty && (
            <span className={styles.status} role="status">
              Unsaved changes
            </span>
          )
        )}
        <button type="button" className={s.footerSecondary} disabled={!dirty} onClick={onDiscard}>
          Discard
        </button>
        <button type="button" className={s.primary} disabled={!dirty && !justSaved} onClick={onSave}>
          {justSaved ? 'Saved' : 'Save'}
        </button>
      </footer>
    </>
  );
}
