// Model replies are Markdown from an outside service: they are rendered to
// HTML that is safe to place in the overlay. Raw HTML is shown as text, images
// become links (nothing is loaded), and the sanitiser keeps only a short list
// of elements, three attributes and the links whose address a click opens
// (an http(s) or mailto address the shell takes); any other link shows as
// its plain text, since a link that opens nothing would only mislead. What a
// reply shows is also the text that is taken from it (`textShownBy`).
//
// The overlay's web view runs its script without the script compilers, and
// there every regular expression runs in JavaScriptCore's interpreter, which
// tries a pattern anchored with "^" again at every position of its input
// before it gives up. marked tries most of its rules at the start of the
// rest of the text, so a reply's lexing grew with the square of its length
// (17 s for 77 KB). The lexer here runs marked's rules as sticky patterns,
// which are tried at the start only and so match exactly the same, and skips
// the two rules that scan whole paragraphs when their text cannot match.
import { Lexer, Marked, Renderer, type Token, type Tokens, type TokensList } from 'marked';
import { errorText, isOpenableAddress, openUrl } from '../bridge';
import { quoteDraftBlocks } from './drafts';

/** Replaces & < > " ' by decimal character references. */
export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (character) => `&#${character.charCodeAt(0)};`);
}

/**
 * An address as the value of an HTML attribute: the characters that would
 * end or open markup are escaped, and a character reference is left for the
 * HTML parser to read, as Markdown reads one in a link's address. Nothing is
 * percent-encoded: the link rule sees the address as it was written.
 */
function addressAttribute(address: string): string {
  return address.replace(
    /[<>"']|&(?!#\d{1,7};|#[xX][\da-fA-F]{1,6};|\w+;)/g,
    (character) => `&#${character.charCodeAt(0)};`,
  );
}

/** The end of the line that starts at `from` (its line break, or the end of the text). */
function lineEnd(text: string, from: number): number {
  const end = text.indexOf('\n', from);
  return end < 0 ? text.length : end;
}

const markdown = new Marked({
  gfm: true,
  breaks: true,
  renderer: {
    html: ({ text }: Tokens.HTML | Tokens.Tag) => escapeHtml(text),
    // After an inline <code>, <kbd>, <pre> or <script> tag marked takes the
    // text up to its closing tag as markup already escaped and hands it on
    // as it is. Raw HTML is text here, so every text is escaped, whatever
    // state the lexer was in.
    text(token: Tokens.Text | Tokens.Escape) {
      return Renderer.prototype.text.call(this, 'escaped' in token && token.escaped ? { ...token, escaped: false } : token);
    },
    // marked would percent-encode the address first, and an address with a
    // host of any other script (https://über.example) would then never pass
    // the rule the shell opens by.
    link({ href, tokens }: Tokens.Link) {
      return `<a href="${addressAttribute(href)}">${this.parser.parseInline(tokens)}</a>`;
    },
    image: ({ href, text }: Tokens.Image) => `<a href="${addressAttribute(href ?? '')}">${escapeHtml(text || href || '')}</a>`,
  },
  // Answers "false" (marked then tries its own rule) only where the rule can
  // match; `undefined` says it does not.
  tokenizer: {
    // A table's second line is its delimiter row, which has a "-" and a "|"
    // or ":".
    table(src) {
      const first = src.indexOf('\n');
      if (first < 0) return undefined;
      const second = src.slice(first + 1, lineEnd(src, first + 1));
      return second.includes('-') && (second.includes('|') || second.includes(':')) ? false : undefined;
    },
    // A setext heading is underlined by a line of "=" or "-" (indented at
    // most three spaces) before the paragraph's first blank line.
    lheading(src) {
      for (let start = lineEnd(src, 0) + 1; start < src.length; ) {
        const end = lineEnd(src, start);
        let at = start;
        while (at < end && (src[at] === ' ' || src[at] === '\t')) at++;
        if (at === end) return undefined;
        if (at - start <= 3 && (src[at] === '=' || src[at] === '-')) return false;
        start = end + 1;
      }
      return undefined;
    },
  },
});

const nativeExec = RegExp.prototype.exec;

/** Whether every alternative at the top of a pattern starts with "^". */
export function anchoredAtStart(source: string): boolean {
  let depth = 0;
  let inClass = false;
  let alternativeStarts = true;
  for (let i = 0; i < source.length; i++) {
    const character = source[i];
    if (alternativeStarts) {
      if (character !== '^') return false;
      alternativeStarts = false;
    } else if (character === '\\') {
      i++;
    } else if (inClass) {
      if (character === ']') inClass = false;
    } else if (character === '[') {
      inClass = true;
    } else if (character === '(') {
      depth++;
    } else if (character === ')') {
      depth--;
    } else if (character === '|' && depth === 0) {
      alternativeStarts = true;
    }
  }
  return !alternativeStarts;
}

/**
 * The same rule as a sticky pattern when it can only match at the start of
 * its input ("^" before every alternative, not per line, not global); any
 * other value as it is. Its `exec`, through which `test`, `match`, `replace`
 * and `search` go too, always starts at the beginning, however the pattern
 * is held.
 */
export function quickRule<T>(rule: T): T {
  if (!(rule instanceof RegExp) || /[gmy]/.test(rule.flags) || !anchoredAtStart(rule.source)) return rule;
  const sticky = new RegExp(rule.source, `${rule.flags}y`);
  Object.defineProperty(sticky, 'exec', {
    value(this: RegExp, text: string) {
      this.lastIndex = 0;
      return nativeExec.call(this, text);
    },
  });
  return sticky as T;
}

type Rules = NonNullable<typeof markdown.defaults.tokenizer>['rules'];
const quickSets = new WeakMap<object, object>();
// The quick form of each pattern a rule maker made, by flags and source. The
// makers build a pattern from a list's bullet or indent, so there are few.
const madeRules = new Map<string, RegExp>();

/**
 * A rule maker whose patterns are made quick. marked makes a list's item
 * pattern afresh for each list and tries it on the whole rest of the reply
 * where the list ends: in the interpreter, a scan of the rest per list.
 */
function quickMaker<A extends unknown[]>(make: (...args: A) => unknown): (...args: A) => unknown {
  return (...args: A) => {
    const rule = make(...args);
    if (!(rule instanceof RegExp)) return rule;
    const key = `${rule.flags}/${rule.source}`;
    let quick = madeRules.get(key);
    if (!quick) {
      quick = quickRule(rule);
      madeRules.set(key, quick);
    }
    return quick;
  };
}

function quickSet<S extends object>(set: S): S {
  let quick = quickSets.get(set) as S | undefined;
  if (!quick) {
    quick = Object.fromEntries(
      Object.entries(set).map(([name, rule]) => [name, typeof rule === 'function' ? quickMaker(rule) : quickRule(rule)]),
    ) as S;
    quickSets.set(set, quick);
  }
  return quick;
}

/** A lexer with marked's options and rules, the rules made quick. */
function newLexer(): Lexer {
  const lexer = new Lexer(markdown.defaults);
  // Each lexer hands the shared tokenizer marked's rules as it starts.
  const tokenizer = markdown.defaults.tokenizer;
  if (tokenizer) {
    const rules: Rules = tokenizer.rules;
    tokenizer.rules = { other: quickSet(rules.other), block: quickSet(rules.block), inline: quickSet(rules.inline) };
  }
  return lexer;
}

/** A reply's Markdown as marked's tokens. */
export function lexReply(source: string): TokensList {
  return newLexer().lex(source);
}

const ALLOWED_TAGS = [
  'p', 'br', 'hr', 'strong', 'em', 'del', 'code', 'pre', 'a', 'span', 'ul', 'ol', 'li', 'blockquote',
  'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'table', 'thead', 'tbody', 'tr', 'th', 'td',
];
const ALLOWED_ATTR = ['href', 'start', 'align'];
/** What a reply may link to: web and mail addresses, of those the shell opens. */
const LINKED_ADDRESS = /^(?:https?:|mailto:)/;

/** Whether a reply's link keeps `address`: a link is made only of what a click opens. */
export function isLinkAddress(address: string): boolean {
  return LINKED_ADDRESS.test(address) && isOpenableAddress(address);
}

// The sanitiser walks the HTML as the browser reads it, in an inert
// template (nothing in it runs or loads), keeping the elements and attributes
// above and nothing else. It reads every node through the DOM's own
// accessors, so an element's named properties (a form's inputs) cannot lead
// the walk astray.
const HTML_NAMESPACE = 'http://www.w3.org/1999/xhtml';
const KEPT_ELEMENTS = new Set(ALLOWED_TAGS);
/** Elements whose content goes with them: script, styles, other documents and markup, media. */
const GONE_WITH_CONTENT = new Set([
  'annotation-xml', 'audio', 'colgroup', 'desc', 'foreignobject', 'head', 'iframe', 'math', 'mi', 'mn', 'mo', 'ms',
  'mtext', 'noembed', 'noframes', 'noscript', 'plaintext', 'script', 'style', 'svg', 'template', 'title', 'video', 'xmp',
]);
/** Attribute values that could end a comment, a section or a raw-text element if read again. */
const VALUE_BREAKOUT = /(?:--!?|\])>|<\/(?:style|script|title|xmp|textarea|noscript|iframe|noembed|noframes)/i;

function getterOf<T extends object>(prototype: T, name: string): (node: unknown) => any {
  const getter = Object.getOwnPropertyDescriptor(prototype, name)?.get;
  if (!getter) throw new Error(`The page's DOM has no ${name}.`);
  return (node) => getter.call(node);
}
const firstChildOf = getterOf(Node.prototype, 'firstChild') as (node: Node) => ChildNode | null;
const nextSiblingOf = getterOf(Node.prototype, 'nextSibling') as (node: Node) => ChildNode | null;
const parentOf = getterOf(Node.prototype, 'parentNode') as (node: Node) => (Node & ParentNode) | null;
const nodeTypeOf = getterOf(Node.prototype, 'nodeType') as (node: Node) => number;
const namespaceOf = getterOf(Element.prototype, 'namespaceURI') as (element: Element) => string | null;
const localNameOf = getterOf(Element.prototype, 'localName') as (element: Element) => string;
const attributesOf = getterOf(Element.prototype, 'attributes') as (element: Element) => NamedNodeMap;
const { insertBefore, removeChild } = Node.prototype;
const { getAttribute, setAttribute, removeAttribute } = Element.prototype;

/** The node after `node` and everything in it, within `root`. */
function nodeAfter(node: Node, root: Node): Node | null {
  for (let at: Node | null = node; at !== null && at !== root; at = parentOf(at)) {
    const next = nextSiblingOf(at);
    if (next !== null) return next;
  }
  return null;
}

/**
 * Keeps an allowed element's allowed attributes; a link keeps only an address
 * it may open (its ends trimmed, as a browser reads it) and shows it as its
 * title. Answers whether the element stays: a link without such an address
 * does not.
 */
function cleanAttributes(element: Element, name: string): boolean {
  const attributes = attributesOf(element);
  for (let index = attributes.length - 1; index >= 0; index--) {
    const attribute = attributes[index];
    const attributeName = attribute.name;
    const value = attribute.value.trim();
    const kept =
      (attributeName === 'href' ? isLinkAddress(value) : ALLOWED_ATTR.includes(attributeName)) &&
      !VALUE_BREAKOUT.test(value);
    if (!kept) removeAttribute.call(element, attributeName);
    else if (value !== attribute.value) setAttribute.call(element, attributeName, value);
  }
  if (name !== 'a') return true;
  const address = getAttribute.call(element, 'href');
  if (address === null) return false;
  setAttribute.call(element, 'title', address);
  return true;
}

/** Makes what is in `root` safe, in place: one pass over its nodes. */
function cleanTree(root: Node) {
  let node: Node | null = firstChildOf(root);
  while (node !== null) {
    const type = nodeTypeOf(node);
    let next: Node | null;
    if (type === Node.ELEMENT_NODE) {
      const element = node as Element;
      const name = namespaceOf(element) === HTML_NAMESPACE ? localNameOf(element) : '';
      const parent = parentOf(element);
      if (KEPT_ELEMENTS.has(name) && cleanAttributes(element, name)) {
        next = firstChildOf(element) ?? nodeAfter(element, root);
      } else if (name === '' || GONE_WITH_CONTENT.has(name) || parent === null) {
        next = nodeAfter(element, root);
        if (parent !== null) removeChild.call(parent, element);
      } else {
        // Any other element goes, its content stays in its place: a link
        // that opens nothing is its text.
        next = firstChildOf(element) ?? nodeAfter(element, root);
        for (let child = firstChildOf(element); child !== null; child = firstChildOf(element)) insertBefore.call(parent, child, element);
        removeChild.call(parent, element);
      }
    } else {
      next = nodeAfter(node, root);
      // Text stays; comments, processing instructions and the like go.
      if (type !== Node.TEXT_NODE) {
        const parent = parentOf(node);
        if (parent !== null) removeChild.call(parent, node);
      }
    }
    node = next;
  }
}

/**
 * The safe HTML of each piece of HTML, each parsed and sanitised on its own:
 * a piece that leaves an element open (an unclosed link, a raw-text element,
 * a stray end tag) can then neither swallow, split nor restyle the pieces
 * after it, as it could in one parse of them all, where the engine reopens a
 * formatting element of one piece inside the next.
 */
export function sanitizeEach(pieces: string[]): string[] {
  const template = document.createElement('template');
  return pieces.map((html) => sanitizeIn(template, html));
}

/** The safe HTML of `html`, parsed in `template` (whose content it replaces). */
function sanitizeIn(template: HTMLTemplateElement, html: string): string {
  template.innerHTML = html;
  cleanTree(template.content);
  return template.innerHTML;
}

type Links = Record<string, { href: string | null; title: string | null }>;

/** A top-level block of a reply: its source text, its safe HTML, and the link definitions it makes. */
interface Block {
  type: string;
  raw: string;
  /** What marked made of it, before the sanitiser. */
  parsed: string;
  html: string;
  defines: Links;
}

/**
 * The blocks of `tokens`. A block whose HTML from marked is that of a block
 * before (`earlier` gives it, by marked's HTML) keeps that block's safe HTML;
 * the others are sanitised, each alone. The same text can give different HTML
 * (marked reads a line by what came before it), so the HTML is the key.
 */
function blocksOf(tokens: Token[], earlier: (parsed: string, index: number) => string | undefined): Block[] {
  const template = document.createElement('template');
  return tokens.map((token, index) => {
    const parsed = token.type === 'space' || token.type === 'def' ? '' : markdown.parser([token]);
    const html = parsed === '' ? '' : (earlier(parsed, index) ?? sanitizeIn(template, parsed));
    return blockOf(token, parsed, html);
  });
}

/** The link definitions made inside `token`, in document order, the first of a label winning. */
function definitionsIn(token: Token, into: Links = {}): Links {
  if (token.type === 'def') {
    const definition = token as Tokens.Def;
    if (!Object.hasOwn(into, definition.tag)) into[definition.tag] = { href: definition.href, title: definition.title };
  } else if (token.type === 'list') {
    for (const item of (token as Tokens.List).items) for (const inner of item.tokens) definitionsIn(inner, into);
  } else if (token.type === 'blockquote') {
    for (const inner of (token as Tokens.Blockquote).tokens) definitionsIn(inner, into);
  }
  return into;
}

// What most blocks define: nothing.
const NO_LINKS: Links = Object.freeze({}) as Links;

function blockOf(token: Token, parsed: string, html: string): Block {
  const defines = token.type === 'paragraph' || token.type === 'space' ? NO_LINKS : definitionsIn(token);
  return { type: token.type, raw: token.raw, parsed, html, defines: Object.keys(defines).length === 0 ? NO_LINKS : defines };
}

function sameLinks(a: Links, b: Links): boolean {
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((key) => b[key] !== undefined && a[key].href === b[key].href && a[key].title === b[key].title);
}

/** The text marked lexes: draft blocks as quotes, line breaks as "\n". Whole-text work only when needed. */
function sourceOf(text: string): string {
  const source = text.includes('```draft') ? quoteDraftBlocks(text) : text;
  return source.includes('\r') ? source.replace(/\r\n?/g, '\n') : source;
}

/** Whether `text` has at least `count` line breaks from `from` up to `to`. */
function linesBetween(text: string, from: number, to: number, count: number): boolean {
  for (let at = from - 1; count > 0; count--) {
    at = text.indexOf('\n', at + 1);
    if (at < 0 || at >= to) return false;
  }
  return true;
}

/** The length of the longest common start of two texts, by native comparisons. */
export function commonStartLength(a: string, b: string): number {
  if (b.startsWith(a)) return a.length;
  let low = 0;
  let high = Math.min(a.length, b.length);
  while (low < high) {
    const middle = (low + high + 1) >> 1;
    if (b.startsWith(a.slice(0, middle))) low = middle;
    else high = middle - 1;
  }
  return low;
}

/**
 * Renders a reply block by block. The blocks before the last two keep the
 * HTML they were given, so a reply that grows costs the rendering of its
 * open end, not of the whole text; the result is always the same as
 * rendering the whole text at once (reference links defined anywhere, loose
 * lists, draft quotes). A text that changes elsewhere than at its end, or a
 * change to its link definitions, renders again from where it differs or
 * from the start.
 */
export class BlockRenderer {
  /** The text last rendered, as given. */
  text = '';
  private source = '';
  private blocks: Block[] = [];
  /** The indexes of the blocks that define links, in order. */
  private definers: number[] = [];
  /** The link definitions every block was rendered with. */
  private links: Links = {};
  /** The first block that may have changed since `takeFirstChanged` was last called. */
  private firstChanged = 0;

  /** The HTML of each block of `text` (a reply's Markdown), in order. */
  render(text: string): string[] {
    this.renderOnly(text);
    return this.blocks.map((block) => block.html);
  }

  /** Renders `text`; its blocks' HTML is then `htmlOf(0 … blockCount - 1)`. */
  renderOnly(text: string): void {
    if (text === this.text) return;
    this.text = text;
    const source = sourceOf(text);
    if (source !== this.source) this.update(source);
  }

  get blockCount(): number {
    return this.blocks.length;
  }

  htmlOf(index: number): string {
    return this.blocks[index].html;
  }

  /** The first block that may have changed since the last call (the blocks before it did not). */
  takeFirstChanged(): number {
    const first = this.firstChanged;
    this.firstChanged = this.blocks.length;
    return first;
  }

  // Every step here is about the blocks from the changed end on, not about
  // all of them: a long reply has thousands, and the page's script engine
  // runs without its compilers.
  private update(source: string) {
    const common = commonStartLength(this.source, source);

    // Keep the blocks that end inside the unchanged start, less the last two
    // that are not blank: new text may still join them (a list going on, a
    // paragraph turning into a heading or a table).
    let kept = this.blocks.length;
    let end = this.source.length;
    while (kept > 0 && end > common) end -= this.blocks[--kept].raw.length;
    for (let open = 0; kept > 0 && open < 2; ) {
      const block = this.blocks[--kept];
      end -= block.raw.length;
      if (block.type !== 'space') open++;
    }
    // marked decides where a block ends by looking up to two lines past it
    // (a paragraph stops before a line that a table's delimiter row would
    // follow), so the kept blocks end at a blank line, or three lines before
    // the text that changed.
    while (kept > 0 && this.blocks[kept - 1].type !== 'space' && !linesBetween(source, end, common, 3)) end -= this.blocks[--kept].raw.length;
    if (kept === 0) {
      this.lexAll(source);
      return;
    }
    // The rest, lexed knowing the kept blocks' definitions. The kept blocks
    // stand as they are while the definitions of the whole text are still
    // those they were rendered with.
    const known: Links = {};
    for (const index of this.definers) {
      if (index >= kept) break;
      for (const [label, target] of Object.entries(this.blocks[index].defines)) if (!Object.hasOwn(known, label)) known[label] = target;
    }
    const lexer = newLexer();
    Object.assign(lexer.tokens.links, known);
    // marked reads the kind of the block before (what follows a definition
    // or a paragraph is read differently), so the rest starts after a stand-in
    // of the last kept block. Joining the rest to it (the stand-in is frozen)
    // means the kept blocks were not finished after all.
    const before = Object.freeze({ type: this.blocks[kept - 1].type, raw: '' }) as Token;
    lexer.tokens.push(before);
    let tail: Token[];
    try {
      tail = lexer.lex(source.slice(end));
    } catch {
      tail = [];
    }
    if (tail[0] !== before || !sameLinks(this.links, lexer.tokens.links as Links)) {
      this.lexAll(source);
      return;
    }
    tail = tail.slice(1);
    // The blocks lexed again as they were keep their safe HTML.
    const fresh = blocksOf(tail, (parsed, index) => {
      const before = this.blocks[kept + index];
      return before?.parsed === parsed ? before.html : undefined;
    });
    this.source = source;
    this.blocks.length = kept;
    this.blocks.push(...fresh);
    this.definers = this.definers.filter((index) => index < kept);
    fresh.forEach((block, index) => {
      if (block.defines !== NO_LINKS) this.definers.push(kept + index);
    });
    this.firstChanged = Math.min(this.firstChanged, kept);
  }

  private lexAll(source: string) {
    const tokens = lexReply(source);
    // Blocks that come out as before keep their safe HTML.
    const earlier = new Map(this.blocks.map((block) => [block.parsed, block.html]));
    this.source = source;
    this.links = { ...(tokens.links as Links) };
    this.blocks = blocksOf(tokens, (parsed) => earlier.get(parsed));
    this.definers = [];
    this.blocks.forEach((block, index) => {
      if (block.defines !== NO_LINKS) this.definers.push(index);
    });
    this.firstChanged = 0;
  }
}

/** The HTML of a reply, ready to be set as a reply body's inner HTML. */
export function renderMarkdown(text: string): string {
  return new BlockRenderer().render(text).join('');
}

/**
 * `text` without the spaces (and tabs, when `tabs`) at its end, read from its
 * end only: a regular expression for them tries again from every space of a
 * long run, and a line of many spaces would take seconds.
 */
function withoutTrailingBlanks(text: string, tabs: boolean): string {
  let end = text.length;
  for (let code = text.charCodeAt(end - 1); code === 32 || (tabs && code === 9); code = text.charCodeAt(end - 1)) end--;
  return end === text.length ? text : text.slice(0, end);
}

/** Elements that stand as blocks of their own: a blank line parts them from what is around. */
const BLOCK_ELEMENTS = new Set(['p', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'pre', 'blockquote', 'ul', 'ol', 'table', 'hr']);

/**
 * The text that safe reply HTML (in pieces, one after the other) shows, as
 * plain text: what a reader sees, in its order, and nothing else (no
 * address, no title, nothing the renderer or the sanitiser dropped). Blocks
 * are parted by a blank line, a list item starts a line with "- " or its
 * number, a table row is a line of cells parted by tabs, a rule is a line of
 * three dashes, a line break is one, and white space shows as the page shows
 * it: as it is in a code block, a single space elsewhere.
 */
export function textOfHtml(pieces: readonly string[]): string {
  const template = document.createElement('template');
  // The lines written so far and the one being written (each step touches
  // only that one: a reply has thousands of lines).
  const lines: string[] = [];
  let line = '';
  // Line breaks owed before the next text (1 a new line, 2 a blank line),
  // and what starts that text's line (a list item's marker).
  let owed = 0;
  let marker = '';
  const owe = (breaks: number) => {
    owed = Math.max(owed, breaks);
  };
  const write = (piece: string) => {
    if (owed > 0 && (lines.length > 0 || line !== '')) {
      lines.push(line);
      for (let blank = 1; blank < owed; blank++) lines.push('');
      line = '';
    }
    owed = 0;
    const parts = (marker + piece).split('\n');
    marker = '';
    line += parts[0];
    for (let index = 1; index < parts.length; index++) {
      lines.push(line);
      line = parts[index];
    }
  };
  const atLineStart = () => owed > 0 || line === '';
  const walk = (node: Node, inCode: boolean, lists: number, item: number) => {
    if (node.nodeType === Node.TEXT_NODE) {
      const value = node.nodeValue ?? '';
      if (inCode) {
        if (value !== '') write(value);
        return;
      }
      const collapsed = value.replace(/[ \t\n\r\f]+/g, ' ');
      if (collapsed === ' ' && atLineStart()) return;
      if (collapsed !== '') write(atLineStart() ? collapsed.replace(/^ /, '') : collapsed);
      return;
    }
    if (node.nodeType !== Node.ELEMENT_NODE && node.nodeType !== Node.DOCUMENT_FRAGMENT_NODE) return;
    const name = node.nodeType === Node.ELEMENT_NODE ? (node as Element).localName : '';
    const list = name === 'ul' || name === 'ol';
    const parting = list && lists > 0 ? 1 : 2;
    if (name === 'br') {
      owe(1);
      return;
    }
    if (name === 'hr') {
      owe(2);
      write('---');
      owe(2);
      return;
    }
    if (BLOCK_ELEMENTS.has(name)) owe(parting);
    if (name === 'li') {
      owe(1);
      marker = '  '.repeat(Math.max(0, lists - 1)) + (item > 0 ? `${item}. ` : '- ');
    } else if (name === 'tr') {
      owe(1);
    } else if ((name === 'td' || name === 'th') && (node as Element).previousElementSibling !== null) {
      line = withoutTrailingBlanks(line, false);
      write('\t');
    }
    // An ordered list's items are numbered from its start.
    const start = name === 'ol' ? Number.parseInt((node as Element).getAttribute('start') ?? '1', 10) : 0;
    let number = name === 'ol' ? (Number.isFinite(start) ? start : 1) : 0;
    for (let child = node.firstChild; child !== null; child = child.nextSibling) {
      const isItem = child.nodeType === Node.ELEMENT_NODE && (child as Element).localName === 'li';
      walk(child, inCode || name === 'pre', lists + (list ? 1 : 0), isItem && name === 'ol' ? number++ : 0);
    }
    if (BLOCK_ELEMENTS.has(name)) owe(parting);
  };
  // Piece by piece, as the reply's blocks are parsed: one parse of a long
  // reply's whole HTML costs more than its blocks' parses together.
  for (const html of pieces) {
    template.innerHTML = html;
    walk(template.content, false, 0, 0);
  }
  lines.push(line);
  return lines
    .map((text) => withoutTrailingBlanks(text, true))
    .join('\n')
    .replace(/\n{3,}/g, '\n\n')
    .replace(/^\n+/, '')
    .trimEnd();
}

/** The text a reply of `markdown` shows (see `textOfHtml`). */
export function textShownBy(markdown: string): string {
  return textOfHtml(new BlockRenderer().render(markdown));
}

/**
 * Links in replies never navigate the overlay and have no context menu; a
 * primary click on a link opens its address in the default handler. An
 * address that cannot be opened is said with `refused`'s sentence.
 */
export function handleAnswerLink(
  event: { target: EventTarget | null; type: string; button: number; preventDefault(): void },
  refused: (sentence: string) => void = () => {},
): void {
  const target = event.target as Element | null;
  const link = target && typeof target.closest === 'function' ? target.closest('a') : null;
  if (!link) return;
  event.preventDefault();
  if (event.type !== 'click' || event.button !== 0) return;
  const href = link.getAttribute('href');
  // A link the sanitiser left without an address shows as text: nothing to open.
  if (href === null) return;
  if (!isLinkAddress(href)) {
    refused('This link cannot be opened: Tarvik opens only web and mail addresses.');
    return;
  }
  openUrl(href).catch((error) => {
    const sentence = errorText(error);
    console.error(`[ReplyList] opening ${href} failed: ${sentence}`);
    refused(sentence);
  });
}
