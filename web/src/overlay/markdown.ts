// Model replies are Markdown from an outside service: they are rendered to
// HTML that is safe to place in the overlay. Raw HTML is shown as text, images
// become links (nothing is loaded), and the sanitiser keeps only a short list
// of elements, three attributes and http(s)/mailto link addresses.
import DOMPurify from 'dompurify';
import { Lexer, Marked, type Token, type Tokens } from 'marked';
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

const SANITIZE = {
  ALLOWED_TAGS,
  ALLOWED_ATTR,
  // "start" and "align" are not addresses: without this the address rule
  // below would drop them.
  ADD_URI_SAFE_ATTR: ['start', 'align'],
  ALLOWED_URI_REGEXP: LINK_ADDRESS,
  ALLOW_DATA_ATTR: false,
  ALLOW_ARIA_ATTR: false,
};

type Links = Record<string, { href: string | null; title: string | null }>;

/** A top-level block of a reply: its source text and its safe HTML. */
interface Block {
  raw: string;
  html: string;
}

// A token whose text may define a reference link ("[name]: address"), even
// inside a quote or a list: its definitions count for the whole reply.
const MAY_DEFINE = /\]:/;

function renderToken(token: Token): string {
  if (token.type === 'space' || token.type === 'def') return '';
  return DOMPurify.sanitize(markdown.parser([token]), SANITIZE) as string;
}

function sameLinks(a: Links, b: Links): boolean {
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((key) => b[key] !== undefined && a[key].href === b[key].href && a[key].title === b[key].title);
}

/**
 * Renders a reply block by block. The blocks before the last two keep the
 * HTML they were given, so a reply that grows costs a frame the rendering of
 * its open end, not of the whole text; the result is always the same as
 * rendering the whole text at once (reference links defined anywhere, loose
 * lists, draft quotes). A text that changes elsewhere than at its end, or a
 * new link definition, renders again from where it differs or from the start.
 */
export class BlockRenderer {
  /** The text last rendered, as given. */
  text = '';
  private source = '';
  private tokens: Token[] = [];
  private blocks: Block[] = [];
  private links: Links = {};

  /** The HTML of each block of `text` (a reply's Markdown), in order. */
  render(text: string): string[] {
    this.text = text;
    const source = quoteDraftBlocks(text).replace(/\r\n?/g, '\n');
    if (source !== this.source) this.update(source);
    return this.blocks.map((block) => block.html);
  }

  private update(source: string) {
    const previous = this.source;
    let common = 0;
    const limit = Math.min(previous.length, source.length);
    while (common < limit && previous.charCodeAt(common) === source.charCodeAt(common)) common++;

    // Keep the blocks that end inside the unchanged start, less the last two
    // that are not blank: new text may still join them (a list going on, a
    // paragraph turning into a heading or a table).
    let kept = 0;
    let end = 0;
    while (kept < this.tokens.length && end + this.tokens[kept].raw.length <= common) end += this.tokens[kept++].raw.length;
    for (let open = 0; kept > 0 && open < 2; ) {
      const token = this.tokens[--kept];
      end -= token.raw.length;
      if (token.type !== 'space') open++;
    }
    // A definition in the part lexed again could change the blocks kept.
    const definesLater = this.tokens.slice(kept).some((token) => MAY_DEFINE.test(token.raw));
    if (kept === 0 || definesLater) {
      this.lexAll(source);
      return;
    }
    const lexer = new Lexer(markdown.defaults);
    const known: Links = { ...this.links };
    Object.assign(lexer.tokens.links, known);
    const tail = lexer.lex(source.slice(end));
    if (!sameLinks(known, lexer.tokens.links as Links)) {
      this.lexAll(source);
      return;
    }
    this.source = source;
    this.tokens = [...this.tokens.slice(0, kept), ...tail];
    this.blocks = [...this.blocks.slice(0, kept), ...tail.map((token) => ({ raw: token.raw, html: renderToken(token) }))];
  }

  private lexAll(source: string) {
    const tokens = markdown.lexer(source);
    const key = (token: { type: string; raw: string }) => `${token.type}\u0000${token.raw}`;
    const reused = new Map(this.tokens.map((token, index) => [key(token), this.blocks[index].html]));
    const linksChanged = !sameLinks(this.links, tokens.links as Links);
    this.source = source;
    this.tokens = [...tokens];
    this.links = { ...(tokens.links as Links) };
    // Blocks whose text is unchanged keep their HTML unless the links changed.
    this.blocks = this.tokens.map((token) => ({
      raw: token.raw,
      html: (!linksChanged && reused.get(key(token))) || renderToken(token),
    }));
  }
}

/** The HTML of a reply, ready to be set as a reply body's inner HTML. */
export function renderMarkdown(text: string): string {
  return new BlockRenderer().render(text).join('');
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
