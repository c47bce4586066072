// A reply rendered block by block as it streams is, at every step, the same
// HTML as the whole text rendered at once, and the blocks already finished
// keep the very HTML they were given.
import { describe, expect, it } from 'vitest';
import { BlockRenderer, renderMarkdown } from '../../src/overlay/markdown';
import { generatedReplies } from '../support/replies';

const SAMPLES: Record<string, string> = {
  'reference links defined at the end': 'See [the guide][g] and [docs].\n\nMore text here.\n\n- one\n- two\n\n[g]: https://example.com/guide "Guide"\n[docs]: https://example.com/docs\n',
  'a loose list with paragraphs between its items': 'Steps:\n\n1. First\n\n2. Second\n\n   still second\n\n3. Third\n\nDone.',
  'fences with blank lines, and a draft block': 'Intro\n\n```js\nconst a = 1;\n\nconst b = 2;\n```\n\n```draft\nDear Ann,\n\nYes.\n```\n\nBye',
  'a paragraph that becomes a heading and a table': 'Title\n=====\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nText\n---\n\nend',
  'quotes, nested lists, rules and inline marks': '> quoted\nlazy line\n\n- a\n  - b\n    - c\n\n***\n\n**bold** _em_ `code` ~~del~~ <b>raw</b>\n\n    indented code\n\n    more code\n',
  'a definition inside a quote': '[x] first\n\n> [x]: https://example.com/x\n\nthen [x] again',
  'a definition that turns into text as the reply grows': 'See [a] here.\n\nSome text.\n\n[a]: https://a.example/x and words that make it text\n\nThen [a] and [b].\n\n[b]: https://b.example\n\n- [b] in a list',
  'a long answer of many paragraphs': Array.from({ length: 40 }, (_, i) => `Paragraph ${i} with **bold** [link](https://e.com/${i}).${i % 7 === 3 ? '\n- item\n- item' : ''}`).join('\n\n'),
};

function* prefixes(text: string, step: number) {
  for (let end = step; end < text.length + step; end += step) yield text.slice(0, Math.min(end, text.length));
}

describe('the streaming reply renders as the finished message', () => {
  it.each(Object.entries(SAMPLES))('%s', { timeout: 60000 }, (_name, text) => {
    // Short samples one character at a time too; the long one in bigger steps.
    for (const step of text.length > 600 ? [37, 101] : [1, 3, 17]) {
      const renderer = new BlockRenderer();
      for (const prefix of prefixes(text, step)) {
        expect(renderer.render(prefix).join(''), `after ${prefix.length} characters, ${step} at a time`).toBe(
          renderMarkdown(prefix),
        );
      }
    }
  });

  it('resolves a reference link defined after it, and keeps a loose list one list', () => {
    const html = renderMarkdown(SAMPLES['reference links defined at the end']);
    expect(html).toMatch(/<a [^>]*href="https:\/\/example.com\/guide"[^>]*>the guide<\/a>/);
    expect(html).toContain('href="https://example.com/docs"');
    const loose = renderMarkdown(SAMPLES['a loose list with paragraphs between its items']);
    expect(loose.match(/<ol>/g)).toHaveLength(1);
  });

  // Some 4,000 renders of a whole text, each through the test document's
  // sanitiser: up to a minute on a busy machine, hence the wide bound.
  it('generated replies, streamed in pieces of any size, render as each whole text does', { timeout: 240000 }, () => {
    let count = 0;
    for (const text of generatedReplies(120)) {
      const renderer = new BlockRenderer();
      const step = 1 + (count++ % 23);
      for (const prefix of prefixes(text, step)) expect(renderer.render(prefix).join(''), prefix).toBe(renderMarkdown(prefix));
    }
  });

  it('a text that changes before its end renders as the new text', () => {
    const renderer = new BlockRenderer();
    const text = SAMPLES['a long answer of many paragraphs'];
    renderer.render(text);
    const changed = text.replace('Paragraph 3 ', 'Changed three ');
    expect(renderer.render(changed).join('')).toBe(renderMarkdown(changed));
    expect(renderer.render('Short').join('')).toBe(renderMarkdown('Short'));
  });

  it('renders the blocks before the open end once: their HTML strings are kept', () => {
    const renderer = new BlockRenderer();
    const text = SAMPLES['a long answer of many paragraphs'];
    const first = renderer.render(text);
    const second = renderer.render(`${text} and more`);
    expect(second.length).toBe(first.length);
    const kept = second.filter((html, index) => html === first[index] && html !== '').length;
    // Every block but the open one is the very same string.
    expect(kept).toBeGreaterThanOrEqual(first.filter((html) => html !== '').length - 2);
  });
});
