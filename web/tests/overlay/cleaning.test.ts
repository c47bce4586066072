// Answer cleaning: what the reply list shows, copies and inserts.
import { describe, expect, it } from 'vitest';
import {
  cleanResponse,
  quoteDraftBlocks,
  stripLeadIn,
  stripMarkdown,
  stripQuotes,
  stripTrailer,
  textToInsert,
} from '../../src/overlay/cleaning';

describe('quoteDraftBlocks', () => {
  it.each([
    ['a closed draft block', 'Intro\n```draft\nHi Sam,\nThanks!  \n```\nAfter', 'Intro\n> Hi Sam,\n> Thanks!\nAfter'],
    ['a draft block without its closing fence', '```draft\nline one\nline two\n', '> line one\n> line two'],
    ['two draft blocks', '```draft\nA\n```\nmid\n```draft\nB\n```', '> A\nmid\n> B'],
    ['an ordinary code block stays', '```js\nx()\n```', '```js\nx()\n```'],
  ])('%s', (_name, input, expected) => {
    expect(quoteDraftBlocks(input)).toBe(expected);
  });
});

describe('stripQuotes', () => {
  it.each([
    ['straight quotes', '"Hello there"', 'Hello there'],
    ['curly quotes', '“Hello there”', 'Hello there'],
    ['guillemets', '«Bonjour»', 'Bonjour'],
    ['a closing mark inside', '"a" and "b"', '"a" and "b"'],
    ['no quotes, trimmed', '  plain  ', 'plain'],
  ])('%s', (_name, input, expected) => {
    expect(stripQuotes(input)).toBe(expected);
  });
});

describe('stripLeadIn', () => {
  it.each([
    ['a here-is paragraph', "Sure! Here's a reply:\n\nHi Sam.\n\nBest, Jo", 'Hi Sam.\n\nBest, Jo'],
    ['a label line', 'Reply:\nHi Sam,\nsee you.', 'Hi Sam,\nsee you.'],
    ['an observation opening', 'It seems you want a reply.\n\nHi Sam.', 'Hi Sam.'],
    ['a first paragraph ending with a colon', 'Try this one:\n\nHi Sam.', 'Hi Sam.'],
    ['a label then the same quote mark', 'Your polished sentence: "We ship Friday."', 'We ship Friday.'],
    ['a label then mismatched curly quotes', 'Your polished sentence: “We ship Friday.”', 'Your polished sentence: “We ship Friday.”'],
    ['a labelled writing', 'Here is the polite decline: Thanks, but no.', 'Thanks, but no.'],
    ['nothing to strip', 'Just the answer.', 'Just the answer.'],
  ])('%s', (_name, input, expected) => {
    expect(stripLeadIn(input)).toBe(expected);
  });
});

describe('stripTrailer', () => {
  it.each([
    ['a notes paragraph and what follows', 'Body.\n\nNotes: keep it short.\n\nMore.', 'Body.'],
    ['a notes first paragraph stays', 'Notes: this is the body.\n\nSecond.', 'Notes: this is the body.\n\nSecond.'],
    ['offers and rules at the end', 'Body.\n\n---\n\nWould you like a shorter one?', 'Body.'],
    ['a lone offer stays', 'Would you like a shorter one?', 'Would you like a shorter one?'],
  ])('%s', (_name, input, expected) => {
    expect(stripTrailer(input)).toBe(expected);
  });
});

describe('cleanResponse', () => {
  it.each([
    ['a draft block wins', 'Sure.\n```draft\n  Hi Sam!  \n```\nWant changes?', 'Hi Sam!'],
    ['three parts between rules give the middle one', 'Intro\n---\nThe text\n***\nOutro', 'The text'],
    [
      'a here-is lead-in and a trailing offer',
      "Here's a reply:\n\nHi Sam,\n\nthanks for the note.\n\nLet me know if you'd like changes.",
      'Hi Sam,\n\nthanks for the note.',
    ],
    ['quotes around the rest', 'Reply:\n"See you at 5."', 'See you at 5.'],
  ])('%s', (_name, input, expected) => {
    expect(cleanResponse(input)).toBe(expected);
  });
});

describe('stripMarkdown', () => {
  it('removes code, bold, emphasis, heading and quote marks', () => {
    expect(stripMarkdown('# Title\n> quoted **bold** and *soft* with `code`\n2 * 3 * 4')).toBe(
      'Title\nquoted bold and soft with code\n2 * 3 * 4',
    );
  });
});

describe('textToInsert', () => {
  it.each([
    ['only a draft block without a closing fence', '```draft\n**Hi** Sam,\n> thanks', 'Hi Sam,\nthanks'],
    ['prose and one code block: the body untouched', 'Run this:\n\n```sh\n  ls -la  \n```\n\nDone.', '  ls -la  '],
    [
      'two code blocks: cleaned, bodies in place, no marks',
      'Use **both**:\n```\na()\n```\nand\n```\nb()\n```',
      'Use both:\na()\nand\nb()',
    ],
    ['plain answer', '  Sure, **ship** it.  ', 'Sure, ship it.'],
  ])('%s', (_name, input, expected) => {
    expect(textToInsert(input)).toBe(expected);
  });
});
