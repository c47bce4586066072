// Replies whose text holds markup: every character that is not Markdown
// syntax shows as text, whatever marked's inline lexer made of the tags
// before it, and every block renders alone, so no block can take the blocks
// after it in, whichever order they come in and however they are streamed.
import { describe, expect, it } from 'vitest';
import { BlockRenderer, renderMarkdown } from '../../src/overlay/markdown';
import fixture from '../support/hostile-replies.json';

const BLOCKS: { text: string; shows?: string }[] = fixture.blocks;

/** What a reply body shows of `html`: its text, as the page's DOM reads it. */
function shown(html: string): string {
  const body = document.createElement('div');
  body.innerHTML = html;
  return body.textContent ?? '';
}

/** A generator of numbers in [0, 1) from a fixed seed, so a failure comes back. */
function random(seed: number): () => number {
  return () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
}

describe('raw HTML in a reply', () => {
  it.each(BLOCKS.map((block) => [block.text, block.shows ?? block.text]))('%j shows as %j', (text, shows) => {
    expect(shown(renderMarkdown(text)).trim()).toBe(shows);
  });

  // Lines made of tag-like pieces and plain words, with none of Markdown's
  // own characters: each shows exactly as it was written. A second or so,
  // more on a busy machine, hence the wide bound.
  it('shows every character of generated lines of tags and text', { timeout: 60000 }, () => {
    const pieces = [
      '<code>', '</code>', '<kbd>', '</kbd>', '<pre>', '</pre>', '<script>', '</script>', '<CODE>', '<Kbd >', '</PRE >',
      '<b', '<b>', '</b>', '<!x',
      '<!--', '-->', '<?x?>', '<img/src=x onerror=alert(1)>', '<a/href=https//e.com/>', '<a href="https//e.com">', '</a>',
      '<textarea/x>', '<xmp/x>', '<plaintext/x>', '<table/x>', '</p/>', '</span/>', '<style>', '<title>', '<T', '<',
      '>', '"', "'", '=', '/', ' ', 'text', 'if (a ', 'return;',
    ];
    const next = random(7);
    for (let count = 0; count < 300; count++) {
      let line = 'x ';
      const length = 1 + Math.floor(next() * 12);
      for (let index = 0; index < length; index++) line += pieces[Math.floor(next() * pieces.length)];
      expect(shown(renderMarkdown(line)).trim(), line).toBe(line.trim());
    }
  });
});

describe('a reply of hostile blocks', () => {
  /** The blocks' texts in an order drawn from `seed`. */
  function reply(seed: number): string[] {
    const next = random(seed);
    return BLOCKS.map((block) => [next(), block.text] as const)
      .sort((a, b) => a[0] - b[0])
      .map(([, text]) => text);
  }

  // Some 2,000 renders of a whole reply: seconds on a busy machine.
  it('streamed in pieces of any size, renders as the whole text, which is each block rendered alone', { timeout: 60000 }, () => {
    for (let seed = 1; seed <= 4; seed++) {
      const blocks = reply(seed);
      const text = blocks.join('\n\n');
      const whole = renderMarkdown(text);
      expect(whole, text).toBe(blocks.map((block) => renderMarkdown(block)).join(''));
      const alone = new Map(BLOCKS.map((block) => [block.text, block.shows ?? block.text]));
      // What shows, line breaks and spaces aside (an HTML block shows as bare text).
      const words = (text: string) => text.replace(/\s+/g, '');
      expect(words(shown(whole))).toBe(words(blocks.map((block) => alone.get(block)).join('')));
      for (const step of seed === 1 ? [1, 23] : [3 + seed, 97]) {
        const renderer = new BlockRenderer();
        for (let end = step; end < text.length + step; end += step) {
          const prefix = text.slice(0, Math.min(end, text.length));
          const streamed = renderer.render(prefix);
          expect(streamed.every((html) => typeof html === 'string'), prefix).toBe(true);
          expect(streamed.join(''), prefix).toBe(renderMarkdown(prefix));
        }
      }
    }
  });
});
