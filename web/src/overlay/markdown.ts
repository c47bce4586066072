// Model replies are Markdown from an outside service: they are rendered to
// HTML that is safe to place in the overlay. Raw HTML is shown as text, images
// become links (nothing is loaded), and the sanitiser keeps only a short list
// of elements, three attributes and http(s)/mailto link addresses.
import DOMPurify from 'dompurify';
import { Marked, type Tokens } from 'marked';
import { errorText, openUrl } from '../bridge';
import { quoteDraftBlocks } from './cleaning';

/** Replaces & < > " ' by decimal character references. */
export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (character) => `&#${character.charCodeAt(0)};`);
}

const markdown = new Marked({
  gfm: true,
  breaks: true,
  renderer: {
    html: ({ text }: Tokens.HTML | Tokens.Tag) => escapeHtml(text),
    image: ({ href, text }: Tokens.Image) => `<a href="${escapeHtml(href ?? '')}">${escapeHtml(text || href || '')}</a>`,
  },
});

const ALLOWED_TAGS = [
  'p', 'br', 'hr', 'strong', 'em', 'del', 'code', 'pre', 'a', 'span', 'ul', 'ol', 'li', 'blockquote',
  'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'table', 'thead', 'tbody', 'tr', 'th', 'td',
];
const ALLOWED_ATTR = ['href', 'start', 'align'];
/** Link addresses that may stay; white space and control characters do not count. */
const LINK_ADDRESS = /^(?:https?|mailto):/i;
// Characters the sanitiser also ignores before testing an address.
const IGNORED_IN_ADDRESS = /[\u0000-\u0020\u007f-\u009f\u00a0\u1680\u180e\u2000-\u2029\u205f\u3000]/g;

export function isOpenableAddress(address: string): boolean {
  return LINK_ADDRESS.test(address.replace(IGNORED_IN_ADDRESS, ''));
}

// Hovering a link shows where it goes, whatever title the Markdown gave it.
DOMPurify.addHook('afterSanitizeAttributes', (node) => {
  if (node.nodeName === 'A' && node.hasAttribute('href')) node.setAttribute('title', node.getAttribute('href') ?? '');
});

/** The HTML of a reply, ready to be set as a reply body's inner HTML. */
export function renderMarkdown(text: string): string {
  const html = markdown.parse(quoteDraftBlocks(text), { async: false });
  return DOMPurify.sanitize(html, {
    ALLOWED_TAGS,
    ALLOWED_ATTR,
    // "start" and "align" are not addresses: without this the address rule
    // below would drop them.
    ADD_URI_SAFE_ATTR: ['start', 'align'],
    ALLOWED_URI_REGEXP: LINK_ADDRESS,
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
  });
}

/**
 * Links in replies never navigate the overlay and have no context menu; a
 * primary click on an http(s) or mailto link opens it in the default handler.
 */
export function handleAnswerLink(event: { target: EventTarget | null; type: string; button: number; preventDefault(): void }): void {
  const target = event.target as Element | null;
  const link = target && typeof target.closest === 'function' ? target.closest('a') : null;
  if (!link) return;
  event.preventDefault();
  if (event.type !== 'click' || event.button !== 0) return;
  const href = link.getAttribute('href');
  if (!href || !isOpenableAddress(href)) return;
  openUrl(href).catch((error) => console.error(`[ReplyList] opening ${href} failed: ${errorText(error)}`));
}

const FENCE_LINE = /^[ \t]*(?:```|~~~)/;

/**
 * Splits a growing reply at blank lines outside fenced blocks: the settled
 * segments before the last such line never change as more text arrives, so
 * each is rendered once; only the tail is rendered again.
 */
export function splitSettled(text: string): { settled: string[]; tail: string } {
  const settled: string[] = [];
  let inFence = false;
  let segmentStart = 0;
  let lineStart = 0;
  let sawContent = false;
  while (lineStart <= text.length) {
    let lineEnd = text.indexOf('\n', lineStart);
    if (lineEnd === -1) lineEnd = text.length;
    const line = text.slice(lineStart, lineEnd);
    if (FENCE_LINE.test(line)) inFence = !inFence;
    const blank = line.trim() === '';
    if (blank && !inFence && sawContent && lineEnd < text.length) {
      settled.push(text.slice(segmentStart, lineStart).replace(/\n$/, ''));
      segmentStart = lineEnd + 1;
      sawContent = false;
    } else if (!blank) {
      sawContent = true;
    }
    if (lineEnd === text.length) break;
    lineStart = lineEnd + 1;
  }
  return { settled, tail: text.slice(segmentStart) };
}
