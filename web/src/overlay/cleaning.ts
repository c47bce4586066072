// Answer cleaning: from a model's answer to the text the user wants. The core
// asks the model to put text meant for pasting between a line "```draft" and
// a closing fence; when there is such a block it wins. Otherwise introductions,
// trailing offers, enclosing quotation marks and Markdown are stripped.
//
// What Insert pastes, and Copy copies of a cleaned answer, is text the reply
// shows: Markdown is stripped by rendering it as the reply does and reading
// the text that shows, so nothing the renderer drops (a link definition, a
// comment, a link's title) is taken.
// Every function is pure and never fails.
import { DRAFT_BLOCK } from './drafts';
import { textShownBy } from './markdown';

export { quoteDraftBlocks } from './drafts';

/** Any fenced block with a closing line; the capture is its body. */
const FENCED_BLOCKS = /^[ \t]*```[^\n]*\n([\s\S]*?)\n[ \t]*```[ \t]*$/gm;

const HERE_IS_LINE = /(?:here(?:'s| is)\b[^:\n]*:)\s*$/im;
const LABEL_LINE = /^(?:response|answer|output|draft|email|message|reply|result|text):\s*\n([\s\S]+)/im;
const OBSERVATION_OPENING =
  /^(?:it seems(?: like)?|i (?:can see|notice|see that)|the (?:selected|copied|highlighted|provided|given)?\s*text|based on|looking at|this (?:appears|looks|is|text)|from the|the (?:context|message|content|email|selection)|i(?:'ve)? (?:analyzed|reviewed|looked at))/i;
const LABEL_THEN_QUOTE = /^[^:\n]{10,150}:\s*(["'‘’“”])([\s\S]+)\1\s*$/;
const LABELLED_WRITING =
  /^[^:\n]{10,150}(?:generated|drafted|written|created|composed|prepared|response|reply|message|email|decline|rejection)(?:[^:\n]{0,60}):\s+([\s\S]+)$/i;
const NOTES_HEADING =
  /^(?:#{1,6}\s*)?(?:\*\*)?(?:notes?|tips?|suggestions?|alternatives?|other options?|a few (?:notes|suggestions|options)|why this works|key changes|what changed)\b[^\n]{0,40}:/i;
const OFFER =
  /^(?:would you like|do you want|want me to|shall i|should i|let me know (?:if you(?:'d| would)? (?:like|want|prefer|need)|which|what tone)|feel free to (?:adjust|edit|change|customi[sz]e|modify|tweak|add)|i can (?:also )?(?:adjust|make|draft|write|shorten|change|help)|if you(?:'d| would)? (?:like|want|prefer)[^.\n]*\bi (?:can|could)|you (?:can|could|may|might) (?:also )?(?:adjust|customi[sz]e|change|modify|tweak|replace)|this (?:version|reply|response|draft) (?:is|keeps|sounds|stays|strikes))/i;
const RULE_PARAGRAPH = /^(?:-{3,}|\*{3,})$/;
const RULE_LINE = /^\s*(?:-{3,}|\*{3,})\s*$/m;
const ENCLOSING_QUOTES = /^(?:"([^"]*)"|“([^”]*)”|«([^»]*)»)$/;

function paragraphs(text: string): string[] {
  return text
    .split(/\n\n+/)
    .map((part) => part.trim())
    .filter((part) => part !== '');
}

const joinParagraphs = (parts: string[]) => parts.join('\n\n');

/** Removes one pair of quotation marks that encloses the whole text; trims. */
export function stripQuotes(text: string): string {
  const match = ENCLOSING_QUOTES.exec(text);
  if (!match) return text.trim();
  return (match[1] ?? match[2] ?? match[3] ?? '').trim();
}

/** Drops an introduction such as "Here's a reply:" or "Reply:". */
export function stripLeadIn(text: string): string {
  const parts = paragraphs(text);
  for (let i = 0; i < parts.length - 1; i++) {
    if (HERE_IS_LINE.test(parts[i])) return joinParagraphs(parts.slice(i + 1));
  }
  const labelled = LABEL_LINE.exec(text);
  if (labelled) return labelled[1];
  if (parts.length >= 2 && (OBSERVATION_OPENING.test(parts[0]) || parts[0].endsWith(':'))) {
    return joinParagraphs(parts.slice(1));
  }
  const trimmed = text.trim();
  const quoted = LABEL_THEN_QUOTE.exec(trimmed);
  if (quoted) return quoted[2];
  const written = LABELLED_WRITING.exec(trimmed);
  if (written) return written[1];
  return text;
}

/** Drops trailing notes and offers to adjust the answer. */
export function stripTrailer(text: string): string {
  let parts = paragraphs(text);
  const notes = parts.findIndex((part, index) => index > 0 && NOTES_HEADING.test(part));
  if (notes > 0) parts = parts.slice(0, notes);
  while (parts.length > 1 && (OFFER.test(parts[parts.length - 1]) || RULE_PARAGRAPH.test(parts[parts.length - 1]))) {
    parts = parts.slice(0, -1);
  }
  return joinParagraphs(parts);
}

/** The answer as the user wants to see or copy it. */
export function cleanResponse(text: string): string {
  const draft = DRAFT_BLOCK.exec(text);
  if (draft) return draft[1].trim();
  const sections = text
    .split(RULE_LINE)
    .map((part) => part.trim())
    .filter((part) => part !== '');
  if (sections.length === 3) return sections[1];
  return stripQuotes(stripTrailer(stripLeadIn(text.trim()).trim()));
}

/** The text that Markdown shows: Markdown rendered as a reply is, read as plain text. */
export function stripMarkdown(text: string): string {
  return textShownBy(text);
}

/**
 * Shown text's lines, each line's white space as one space, blank lines
 * dropped, each as the number `ids` gives the line (a line is read once).
 */
function comparableLines(text: string, ids: Map<string, number>): number[] {
  const lines: number[] = [];
  for (const line of text.split('\n')) {
    const comparable = line.replace(/\s+/g, ' ').trim();
    if (comparable === '') continue;
    let id = ids.get(comparable);
    if (id === undefined) ids.set(comparable, (id = ids.size));
    lines.push(id);
  }
  return lines;
}

/**
 * Whether the shown text `part` stands in the shown text `whole` as lines of
 * it: whole lines, in a row, white space and blank lines aside. One pass over
 * each (Knuth-Morris-Pratt over the lines): a reply of many like lines would
 * make a search from each line quadratic.
 */
export function showsWithin(part: string, whole: string): boolean {
  const ids = new Map<string, number>();
  const wanted = comparableLines(part, ids);
  if (wanted.length === 0) return true;
  const shown = comparableLines(whole, ids);
  // For each prefix of `wanted`, the length of its longest proper prefix that is also its suffix.
  const fallback = new Array<number>(wanted.length).fill(0);
  for (let index = 1, length = 0; index < wanted.length; ) {
    if (wanted[index] === wanted[length]) fallback[index++] = ++length;
    else if (length > 0) length = fallback[length - 1];
    else fallback[index++] = 0;
  }
  for (let index = 0, matched = 0; index < shown.length; ) {
    if (shown[index] === wanted[matched]) {
      index++;
      if (++matched === wanted.length) return true;
    } else if (matched > 0) {
      matched = fallback[matched - 1];
    } else {
      index++;
    }
  }
  return false;
}

/**
 * The Markdown a reply renders: the answer as it is, or, when the user wants
 * answers cleaned, the cleaned answer. What the reply shows, and so what
 * Insert and a cleaned Copy take, is read from it.
 */
export function replyMarkdown(text: string, clean: boolean): string {
  return clean ? cleanResponse(text) : text;
}

/**
 * The text that Insert pastes at the user's cursor: the draft block, or the
 * one code block's body, when the reply shows it; otherwise the answer as it
 * shows, cleaned (as it is shown cleaned already when `clean`). Everything is
 * read from what the reply shows, so nothing hidden there is pasted: neither
 * a block hidden in a definition's title (it does not show as lines of the
 * reply), nor what a cut of the Markdown would have brought out (the
 * cleaning cuts the shown text, not the Markdown), nor, when the reply shows
 * cleaned, a part the cleaning cut.
 */
export function textToInsert(text: string, clean = false): string {
  const whole = stripMarkdown(replyMarkdown(text, clean));
  const draft = DRAFT_BLOCK.exec(text);
  if (draft) {
    const body = stripMarkdown(draft[1]);
    if (showsWithin(body, whole)) return body;
  } else {
    const blocks = [...text.matchAll(FENCED_BLOCKS)];
    if (blocks.length === 1 && showsWithin(blocks[0][1], whole)) return blocks[0][1];
  }
  return clean ? whole : cleanResponse(whole);
}

/** The text that Copy copies: the answer's Markdown, or the cleaned answer as it shows. */
export function textToCopy(text: string, clean: boolean): string {
  return clean ? stripMarkdown(replyMarkdown(text, true)) : text;
}
