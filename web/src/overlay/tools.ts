// Readable labels for tool calls and the argument text of the approval card.

type Args = Record<string, unknown> | null | undefined;

const text = (value: unknown): string => (value === undefined || value === null ? '' : String(value));

function firstCharacters(value: string, count: number): string {
  return Array.from(value).slice(0, count).join('');
}

/** A path's short form: "…/" and its last two pieces when it has more than two. */
export function shortenPath(path: string): string {
  const pieces = path.replace(/\\/g, '/').split('/');
  return pieces.length > 2 ? `…/${pieces.slice(-2).join('/')}` : path;
}

/** The label of a tool call in the tool activity line. */
export function toolLabel(name: string, args?: Args): string {
  const a = args ?? {};
  switch (name) {
    case 'take_screenshot':
      return 'Taking screenshot';
    case 'focus_window':
      return `Focusing ${a.title === undefined || a.title === null ? 'window' : text(a.title)}`;
    case 'click_at':
      return `Clicking (${text(a.x)}, ${text(a.y)})`;
    case 'drag_mouse':
      return `Dragging (${text(a.from_x)},${text(a.from_y)})→(${text(a.to_x)},${text(a.to_y)})`;
    case 'press_key': {
      const modifiers = Array.isArray(a.modifiers) ? a.modifiers.map(text) : [];
      return `Pressing ${modifiers.length > 0 ? `${modifiers.join('+')}+` : ''}${text(a.key)}`;
    }
    case 'type_text': {
      const typed = text(a.text);
      const shown = Array.from(typed).length > 22 ? `${firstCharacters(typed, 22)}…` : typed;
      return `Typing "${shown}"`;
    }
    case 'insert_at_cursor':
      return 'Inserting text';
    case 'scroll':
      return `Scrolling ${text(a.direction)}`;
    case 'get_active_window':
      return 'Getting active window';
    case 'get_selected_text':
      return 'Getting selected text';
    case 'read_clipboard':
      return 'Reading clipboard';
    case 'copy_to_clipboard':
      return 'Copying to clipboard';
    case 'read_file':
      return `Reading ${shortenPath(text(a.path))}`;
    case 'list_dir':
      return `Listing ${shortenPath(text(a.path))}`;
    case 'write_file':
      return `Writing ${shortenPath(text(a.path))}`;
    case 'open_url':
      return `Opening ${firstCharacters(text(a.url).replace(/^https?:\/\//, ''), 30)}`;
    case 'open_path':
      return `Opening ${shortenPath(text(a.path))}`;
    case 'run_command':
      return `Running ${text(a.program)}`;
    default:
      return name;
  }
}

function quoteWord(word: unknown): string {
  const value = text(word);
  if (value === '' || /[\s"]/.test(value)) return `"${value.replace(/"/g, '\\"')}"`;
  return value;
}

/**
 * The text of the approval card's argument box. `order` is the order the
 * call gave its arguments in, when the core knows it; the others follow in
 * the order they came.
 */
export function formatApprovalArgs(tool: string, args?: Args, order?: unknown): string {
  const given: Record<string, unknown> = args ?? {};
  const rest: Record<string, unknown> = {};
  if (Array.isArray(order)) {
    for (const key of order) if (typeof key === 'string' && Object.hasOwn(given, key)) rest[key] = given[key];
  }
  for (const [key, value] of Object.entries(given)) if (!Object.hasOwn(rest, key)) rest[key] = value;
  const lines: string[] = [];
  if (tool === 'run_command' && typeof rest.program === 'string') {
    const words = [rest.program, ...(Array.isArray(rest.args) ? rest.args : [])];
    lines.push(words.map(quoteWord).join(' '));
    delete rest.program;
    if (Array.isArray(rest.args)) delete rest.args;
  }
  for (const [key, value] of Object.entries(rest)) {
    lines.push(`${key}: ${typeof value === 'string' ? value : JSON.stringify(value)}`);
  }
  return lines.join('\n');
}
