// The overlay's quick lexer gives exactly marked's own tokens: its sticky
// rules match where the "^" rules match, and the two rules it skips are
// skipped only where they cannot match. Checked on hand-picked Markdown of
// every kind and on many generated replies; the batched sanitising gives what
// sanitising each block on its own gives.
import DOMPurify from 'dompurify';
import { Lexer } from 'marked';
import { describe, expect, it } from 'vitest';
import { anchoredAtStart, commonStartLength, lexReply, quickRule, sanitizeEach } from '../../src/overlay/markdown';
import { generatedReplies } from '../support/replies';

const stockLex = (text: string) => new Lexer({ gfm: true, breaks: true }).lex(text);
// Tokens as data: what the two lexers give must be the same, links included.
const plain = (tokens: ReturnType<typeof stockLex>) => JSON.parse(JSON.stringify({ tokens, links: tokens.links }));

const CASES: Record<string, string> = {
  'setext headings, and paragraphs that are not': 'Title\n===\n\nSub\n---\n\nNot a heading\n- item\n\n  Text\n   ===\n\nA\n    ---\n',
  tables: '| a | b |\n|:--|--:|\n| 1 | 2 |\n\na | b\n--|--\n1 | 2\n\nno | table\nx | y\n\n| only |\n| :---: |\n\nno pipes\n:-:\ncell\n',
  'fences and indented code': '```js\nconst a = 1;\n\n```\n\n~~~\ntilde\n~~~\n\n    code\n\n\tcode\n\n```\nopen to the end',
  'lists loose and tight, nested, ordered from 3': '3. three\n4. four\n\n- a\n\n- b\n  - c\n    - d\n\n* x\n+ y\n\n1) one\n2) two\n',
  'quotes, lazy lines, rules and html': '> quote\nlazy\n> > nested\n\n***\n___\n- - -\n\n<div>\nraw\n</div>\n\n<!-- note -->\n',
  'definitions and reference links': '[a]: https://a.example "A"\n[b]: <https://b.example>\n\nSee [a], [x][b], [b][] and ![img][a].\n\n[not]: a definition inside text?',
  'inline marks': '**bold** __bold__ *em* _em_ ***both*** ~~del~~ ~one~ `code` ``co`de`` a*b*c snake_case_word\nline\\\nbreak  \ntwo spaces',
  'links, autolinks, addresses': '[t](https://e.com "T") <https://auto.example> https://bare.example/x?y=1. www.example.com mail@example.com <mail@example.com> ![alt](http://i.example/p.png)',
  'escapes and entities': '\\*not em\\* &amp; &copy; &#35; \\# not heading\n\n\\- not a list',
  'tabs, blank lines with spaces, unusual spacing': '\tx\n  \n   - y\n \n#heading without space\n# heading #\n\n    \n',
  'a task list and a table in a list': '- [ ] todo\n- [x] done\n\n1. | a |\n   |---|\n   | 1 |\n',
  'unicode and long lines': `Ünïcode — “quotes” — 漢字 ${'word '.repeat(400)}\n\n${'long'.repeat(500)}`,
};

describe('the quick lexer', () => {
  it.each(Object.entries(CASES))('gives marked\'s own tokens: %s', (_name, text) => {
    expect(plain(lexReply(text))).toEqual(plain(stockLex(text)));
  });

  it('gives marked\'s own tokens for 600 generated replies, and for every start of some of them', { timeout: 60000 }, () => {
    let index = 0;
    for (const text of generatedReplies(600)) {
      expect(plain(lexReply(text)), text).toEqual(plain(stockLex(text)));
      if (index++ % 50 === 0)
        for (let end = 1; end < text.length; end += 7) expect(plain(lexReply(text.slice(0, end)))).toEqual(plain(stockLex(text.slice(0, end))));
    }
  });

  it('leaves marked itself as it was', () => {
    const text = CASES['setext headings, and paragraphs that are not'];
    const before = plain(stockLex(text));
    lexReply(text);
    expect(plain(stockLex(text))).toEqual(before);
    expect(Object.values(Lexer.rules.block.gfm).some((rule) => rule instanceof RegExp && rule.sticky)).toBe(false);
  });
});

describe('patterns made sticky', () => {
  it.each([
    ['^a', true],
    ['^a|^b', true],
    ['^(?:a|b)', true],
    ['^a|b', false],
    ['a', false],
    ['(^a)', false],
    ['^[|]a|^b', true],
    ['^\\|a|b', false],
    ['^a|', false],
    ['^(a|(b|c))|^d', true],
  ])('%s is anchored at the start of every alternative: %s', (source, anchored) => {
    expect(anchoredAtStart(source)).toBe(anchored);
  });

  it('match only at the start, however they are called and held', () => {
    const rule = quickRule(/^ab/);
    expect(rule.sticky).toBe(true);
    expect(rule.exec('abc')?.[0]).toBe('ab');
    expect(rule.exec('xab')).toBeNull();
    // Held and called again after a match, which moves a sticky pattern on.
    expect(rule.test('ab')).toBe(true);
    expect(rule.test('ab')).toBe(true);
    expect('abab'.replace(rule, 'X')).toBe('Xab');
    expect('xab'.search(rule)).toBe(-1);
    expect('ab'.match(rule)?.index).toBe(0);
  });

  it('leave other patterns and values alone', () => {
    for (const rule of [/a/, /^a/g, /^a/m, /^a|b/, 'text', 3]) expect(quickRule(rule)).toBe(rule);
  });
});

describe('sanitising blocks together', () => {
  const config = {
    ALLOWED_TAGS: ['p', 'br', 'hr', 'strong', 'em', 'del', 'code', 'pre', 'a', 'span', 'ul', 'ol', 'li', 'blockquote', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'table', 'thead', 'tbody', 'tr', 'th', 'td'],
    ALLOWED_ATTR: ['href', 'start', 'align'],
    ADD_URI_SAFE_ATTR: ['start', 'align'],
    ALLOWED_URI_REGEXP: /^(?:https?|mailto):/i,
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
  };
  const alone = (html: string) => {
    const safe = DOMPurify(window);
    safe.addHook('afterSanitizeAttributes', (node) => {
      if (node.nodeName === 'A' && node.hasAttribute('href')) node.setAttribute('title', node.getAttribute('href') ?? '');
    });
    return safe.sanitize(html, config) as string;
  };

  it('gives what each block gives on its own', () => {
    const blocks = [
      '<p>a <a href="https://e.com" title="t">link</a> <a href="javascript:alert(1)">x</a></p>\n',
      '<pre><code class="language-js">if (a &lt; b) {}\n</code></pre>\n',
      '<ul>\n<li><input checked="" disabled="" type="checkbox"> done</li>\n</ul>\n',
      '<table>\n<thead>\n<tr>\n<th align="right">a</th>\n</tr>\n</thead>\n<tbody><tr>\n<td align="right">1</td>\n</tr>\n</tbody></table>\n',
      '<ol start="3">\n<li>three</li>\n</ol>\n',
      '<h2>T</h2>\n<hr>\n<blockquote>\n<p>q</p>\n</blockquote>\n',
      '<p><img src="x" onerror="alert(1)"><span data-x="1" aria-label="a">s</span></p>\n',
    ];
    expect(sanitizeEach(blocks)).toEqual(blocks.map(alone));
  });
});

describe('the common start of two texts', () => {
  it.each([
    ['', '', 0],
    ['abc', 'abcdef', 3],
    ['abcdef', 'abc', 3],
    ['abXdef', 'abYdef', 2],
    ['same', 'same', 4],
    ['x', 'y', 0],
  ])('of %j and %j is %i characters long', (a, b, length) => {
    expect(commonStartLength(a, b)).toBe(length);
  });
});
