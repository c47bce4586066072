// The overlay's quick lexer gives exactly marked's own tokens: its sticky
// rules match where the "^" rules match, and the two rules it skips are
// skipped only where they cannot match. Checked on hand-picked Markdown of
// every kind and on many generated replies; the overlay's sanitiser gives what
// the library sanitiser gives with the same allow-lists and link rule, for
// blocks together as for each alone.
import DOMPurify from 'dompurify';
import { Lexer } from 'marked';
import { describe, expect, it } from 'vitest';
import { anchoredAtStart, commonStartLength, isLinkAddress, lexReply, quickRule, sanitizeEach } from '../../src/overlay/markdown';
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

describe('the sanitiser', () => {
  // The library sanitiser with the overlay's allow-lists and hook: the
  // overlay's own must give what it gives.
  const config = {
    ALLOWED_TAGS: ['p', 'br', 'hr', 'strong', 'em', 'del', 'code', 'pre', 'a', 'span', 'ul', 'ol', 'li', 'blockquote', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'table', 'thead', 'tbody', 'tr', 'th', 'td'],
    ALLOWED_ATTR: ['href', 'start', 'align'],
    ADD_URI_SAFE_ATTR: ['start', 'align'],
    ALLOWED_URI_REGEXP: /^(?:https?|mailto):/i,
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
  };
  const library = DOMPurify(window);
  // A link keeps only an address the shell opens, the one rule of both.
  library.addHook('uponSanitizeAttribute', (_node, data) => {
    if (data.attrName === 'href' && !isLinkAddress(data.attrValue)) data.keepAttr = false;
  });
  library.addHook('afterSanitizeAttributes', (node) => {
    if (node.nodeName === 'A' && node.hasAttribute('href')) node.setAttribute('title', node.getAttribute('href') ?? '');
  });
  // A link left without an address is its text: the library keeps it as an
  // element, which is then taken apart as the overlay's sanitiser does.
  const alone = (html: string) => {
    const template = document.createElement('template');
    template.innerHTML = library.sanitize(html, config) as string;
    for (const link of template.content.querySelectorAll('a:not([href])')) link.replaceWith(...link.childNodes);
    return template.innerHTML;
  };

  const marked = [
    '<p>a <a href="https://e.com" title="t">link</a> <a href="javascript:alert(1)">x</a></p>\n',
    '<pre><code class="language-js">if (a &lt; b) {}\n</code></pre>\n',
    '<ul>\n<li><input checked="" disabled="" type="checkbox"> done</li>\n</ul>\n',
    '<table>\n<thead>\n<tr>\n<th align="right">a</th>\n</tr>\n</thead>\n<tbody><tr>\n<td align="right">1</td>\n</tr>\n</tbody></table>\n',
    '<ol start="3">\n<li>three</li>\n</ol>\n',
    '<h2>T</h2>\n<hr>\n<blockquote>\n<p>q</p>\n</blockquote>\n',
    '<p><img src="x" onerror="alert(1)"><span data-x="1" aria-label="a">s</span></p>\n',
  ];
  const hostile = [
    '<svg><a href="https://e.com">s</a><script>alert(1)</script></svg>after',
    '<math><mi>x</mi><mtext><img src=x onerror=alert(1)></mtext></math>after',
    '<div><section><b>bold</b> <i>it</i> <font color="red">red</font></section></div>',
    '<!-- a comment --><p>c</p><?pi x?>',
    '<style>p{}</style><template><p>t</p></template><iframe src="https://e.com"></iframe><video><source src=x></video>',
    '<a href=" https://e.com/a ">padded</a> <A HREF="HTTPS://E.COM">upper</A> <a href="MAILTO:x@e.com">m</a>',
    '<a href="java&#x09;script:alert(1)">tab</a><a href="&#x01;javascript:alert(1)">ctl</a><a href="data:text/html,x">data</a>',
    '<a href="https://e.com/--&gt;x">breakout</a><a href="https://e.com/&lt;/style&gt;">style</a><a href="https://e.com/x/&gt;">close</a>',
    '<a href="https://e.com/" title="x" onclick="y" class="c" style="color:red" id="i" name="n" target="_blank">attributes</a>',
    '<table><a href="https://e.com">fostered</a><tr><td onmouseover="x">1</td></tr></table>',
    '<ol start="2" type="a" reversed><li value="9">x</li></ol><p>a<br/>b</p><hr noshade>',
    '<select><option>o</option></select><textarea>t</textarea><button formaction="javascript:x">b</button>',
    '<p xmlns:xlink="http://www.w3.org/1999/xlink" xlink:href="javascript:x">xlink</p>',
    '<object data="x"><embed src="x">object</object><base href="https://evil.e.com/"><meta http-equiv="refresh" content="0;url=https://e.com">',
  ];

  it('gives what the library gives, for blocks together as for each alone', () => {
    for (const pieces of [marked, hostile]) expect(sanitizeEach(pieces)).toEqual(pieces.map(alone));
  });

  // Pieces that leave an element open, close one they never opened, or
  // switch the parser into raw text: together in any order, each piece gives
  // what it gives alone, never another piece's content, link or wrapper.
  const malformed = [
    '<a href="https://evil.e.com/">unclosed', '<a/href=https&#58;//evil.e.com/', '<p>plain</p>', '<textarea/x>', '<xmp/x>',
    '<plaintext/x>', '<table/x>', '</p/></span/>', '</span><span>', '<b>bold', '<em><strong>deep', '<select>', '<template>',
    '</template>', '<svg><p>', '<math><mi>', '<style>', '<script>', '<iframe>', '<frameset>', '<!--', '<li>',
    '<table><tr><td>cell', '<pre>\n', '<title>', '<noembed>', 'text', '</a>', '<code>', '</div></div>', '<option>',
  ];
  // A second or so, more on a busy machine, hence the wide bound.
  it('gives each malformed piece, among any others, what the library gives it alone', { timeout: 60000 }, () => {
    let seed = 11;
    const next = () => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return Math.floor((seed / 2147483648) * malformed.length);
    };
    for (let round = 0; round < 200; round++) {
      const pieces = Array.from({ length: 2 + (round % 6) }, () => malformed[next()]);
      expect(sanitizeEach(pieces), JSON.stringify(pieces)).toEqual(pieces.map(alone));
    }
  });

  it('leaves no element of a script-free fallback, however the engine reads it', () => {
    // The engine reads a noscript element as text or as markup depending on
    // whether the document runs script; neither way leaves an element.
    const [safe] = sanitizeEach(['<noscript><p title="</noscript><img src=x onerror=alert(1)>"></p></noscript>']);
    expect(safe).not.toMatch(/<(?!\/?p>)/);
  });

  it('is not led astray by a form whose inputs are named like the properties it walks by', () => {
    // The library drops such a form whole; this keeps its text, as for any
    // other element it removes.
    const form = '<form><input name="firstChild"><input name="attributes"><input name="parentNode"><input name="nextSibling">form text</form>';
    expect(sanitizeEach([form, '<p>after</p>'])).toEqual(['form text', '<p>after</p>']);
  });

  it('makes no link of an empty address, nor of anything else it may not open', () => {
    expect(sanitizeEach(['<a href="">empty</a> <a href=" ">blank</a> <a href="#x">anchor</a> <a><b>no</b> address</a>'])).toEqual([
      'empty blank anchor no address',
    ]);
  });

  it('walks a deep or long tree in one pass', () => {
    const deep = `${'<div><em>'.repeat(250)}deep${'</em></div>'.repeat(250)}`;
    const long = '<p><font>x</font><a href="https://e.com" onclick="y">l</a></p>'.repeat(2000);
    const [deepSafe, longSafe] = sanitizeEach([deep, long]);
    expect(deepSafe).not.toContain('<div');
    expect(deepSafe).toContain('deep');
    expect(longSafe).toBe('<p>x<a href="https://e.com" title="https://e.com">l</a></p>'.repeat(2000));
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
