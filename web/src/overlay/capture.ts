// Which capture the overlay's context came from, and the screenshot a
// question carries: the page's own copy, or the one the core keeps for the
// context's shake once the page has let go of its copy while resting hidden.
import { errorText, invoke } from '../bridge';
import type { CapturedContext } from './store';

/**
 * What tells one capture from another: the shake's generation, which a record
 * keeps when the page lets go of its screenshot; the record itself for a
 * context that names none.
 */
export const captureOf = (context: CapturedContext | null): unknown =>
  typeof context?.gen === 'number' ? context.gen : context;

/**
 * The screenshot a question carries: the page's copy, or, once the page let go
 * of it while resting, the one the core keeps for the context's shake.
 */
export function screenshotOf(context: CapturedContext | null, include: boolean): Promise<string | null> {
  if (!include || !context) return Promise.resolve(null);
  if (context.screenshot_b64) return Promise.resolve(context.screenshot_b64);
  if (context.has_image !== true || typeof context.gen !== 'number') return Promise.resolve(null);
  return invoke<unknown>('context_screenshot', { gen: context.gen }).then(
    (shot) => (typeof shot === 'string' && shot !== '' ? shot : null),
    (error) => {
      console.warn(`[Overlay] context_screenshot failed: ${errorText(error)}`);
      return null;
    },
  );
}
