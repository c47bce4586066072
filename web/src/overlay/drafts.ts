// Draft blocks: the core asks the model to put text meant for pasting
// between a line "```draft" and a closing fence. The renderer shows each as a
// quotation, and the answer cleaning prefers the first as the text to take.

/** A draft block: its body runs to a closing fence line, or to the end of the text. */
export const DRAFT_BLOCK = /^[ \t]*```draft[^\n]*\n([\s\S]*?)(?:\n[ \t]*```[ \t]*$|(?![\s\S]))/m;
const DRAFT_BLOCKS = new RegExp(DRAFT_BLOCK.source, 'gm');

/** Turns every draft block into block-quote lines, so it renders as a quotation. */
export function quoteDraftBlocks(text: string): string {
  return text.replace(DRAFT_BLOCKS, (_whole, body: string) =>
    body
      .trimEnd()
      .split('\n')
      .map((line) => `> ${line}`)
      .join('\n'),
  );
}
