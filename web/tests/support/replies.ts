// Replies for the renderer's tests: many made of Markdown fragments of every
// kind in any order, from a fixed seed so a failure comes back.

export function* generatedReplies(count: number, seed = 42): Generator<string> {
  const next = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  const pieces = [
    '# Heading\n', 'Heading\n===\n', 'text\n---\n', 'A paragraph with **bold** and `code`.\n', 'lazy line\n', '\n', '\n\n',
    '- item\n', '  - nested\n', '1. first\n', '10) tenth\n', '> quote\n', '```\ncode\n', '```\n', '~~~py\n', '    indented\n',
    '| a | b |\n', '|---|---|\n', '| 1 | 2 |\n', '[ref]: https://r.example\n', 'See [ref] and [t](https://t.example).\n',
    '***\n', '<b>raw</b>\n', '*em* _em_ ~~del~~\n', 'https://bare.example\n', 'x  \n', '\\* escaped\n', '\t- tab\n',
    'a | b\n', '--|--\n', ':---|---:\n', ':--\n', '```draft\nDear Ann\n', '![i](https://i.example)\n', '- [ ] task\n', '  \n',
  ];
  for (let i = 0; i < count; i++) {
    let text = '';
    const length = 2 + Math.floor(next() * 30);
    for (let j = 0; j < length; j++) text += pieces[Math.floor(next() * pieces.length)];
    yield text;
  }
}

