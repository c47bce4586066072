// The page asks the shell to open only what the shell opens: the page's rule
// gives, case for case, what the shell's gives in the table both are tested
// against; a reply makes a link only of a web or mail address among them, and
// a click on one that fails all the same says why in the overlay.
import { describe, expect, it, vi } from 'vitest';
import { isOpenableAddress } from '../../src/bridge';
import { handleAnswerLink, isLinkAddress, renderMarkdown, sanitizeEach } from '../../src/overlay/markdown';
import table from '../../../tests/shell/testdata/open-addresses.json';

const CASES: { address: string; opens: boolean }[] = table.cases;

describe('the addresses the shell opens', () => {
  it.each(CASES.map((row) => [row.address, row.opens]))('%j opens: %s', (address, opens) => {
    expect(isOpenableAddress(address)).toBe(opens);
  });

  it('holds no lone half of a surrogate pair (the shell takes only UTF-8)', () => {
    expect(isOpenableAddress('https://e.com/\ud800')).toBe(false);
    expect(isOpenableAddress('https://e.com/\udc00x')).toBe(false);
    expect(isOpenableAddress('https://e.com/\ud83d\ude00')).toBe(true);
  });

  it('are the only ones a reply links, web and mail addresses among them', () => {
    const escape = (text: string) => text.replace(/&/g, '&amp;').replace(/"/g, '&quot;');
    for (const { address, opens } of CASES) {
      // The sanitiser reads an address as HTML gives it: its ends trimmed, a
      // NUL made U+FFFD.
      if (address !== address.trim() || address.includes('\0')) continue;
      const [html] = sanitizeEach([`<a href="${escape(address)}">x</a>`]);
      const linked = opens && /^(?:https?|mailto):/.test(address);
      expect(isLinkAddress(address), address).toBe(linked);
      expect(html.startsWith('<a href='), `${address}: ${html}`).toBe(linked);
    }
  });
});

describe('a link in a reply', () => {
  // A link is drawn only where a click opens it; any other shows as its text.
  it.each([
    ['[g](HTTPS://E.COM/x)', '<p>g</p>\n'],
    ['[h](https&#10;://e.com)', '<p>h</p>\n'],
    ['[t](tel:0123456)', '<p>t</p>\n'],
    ['[setup](#setup)', '<p>setup</p>\n'],
    ['[readme](./README.md)', '<p>readme</p>\n'],
    ['[js](javascript:alert(1))', '<p>js</p>\n'],
    ['[spaced](<https://e.com/a b>)', '<p>spaced</p>\n'],
    ['<HTTPS://E.COM/y>', '<p>HTTPS://E.COM/y</p>\n'],
    ['a note[^1]\n\n[^1]: note', '<p>a note^1</p>\n'],
    ['![a **cat**](./cat.png)', '<p>a **cat**</p>\n'],
    ['[s](https://e.com/a%20b)', '<p><a href="https://e.com/a%20b" title="https://e.com/a%20b">s</a></p>\n'],
    ['[m](mailto:a@e.com)', '<p><a href="mailto:a@e.com" title="mailto:a@e.com">m</a></p>\n'],
    // The address as written, not percent-encoded: the rule opens a host of
    // any script.
    ['[ü](https://über.example)', '<p><a href="https://über.example" title="https://über.example">ü</a></p>\n'],
    ['<https://über.example/ä>', '<p><a href="https://über.example/ä" title="https://über.example/ä">https://über.example/ä</a></p>\n'],
    // A character reference in an address is read as Markdown reads it.
    ['[q](https://e.com/?a=1&amp;b=2)', '<p><a href="https://e.com/?a=1&amp;b=2" title="https://e.com/?a=1&amp;b=2">q</a></p>\n'],
  ])('%j renders as %j', (text, html) => {
    expect(renderMarkdown(text)).toBe(html);
  });

  function click(html: string) {
    const body = document.createElement('div');
    body.innerHTML = html;
    const said: string[] = [];
    const event = { target: body.querySelector('a'), type: 'click', button: 0, preventDefault: vi.fn() };
    handleAnswerLink(event, (sentence) => said.push(sentence));
    return { said, event };
  }

  it('that the shell refuses, or that lost its address, does nothing but say so', async () => {
    // The bridge's invoke fails without the shell: the refusal comes back as it would.
    const refused = click('<a href="https://e.com/x">x</a>');
    await vi.waitFor(() => expect(refused.said).toHaveLength(1));
    expect(refused.said[0]).not.toBe('');
    expect(refused.event.preventDefault).toHaveBeenCalled();
    expect(click('<a href="HTTPS://E.COM/x">x</a>').said).toEqual([
      'This link cannot be opened: Tarvik opens only web and mail addresses.',
    ]);
    expect(click('<a>text</a>').said).toEqual([]);
  });
});
