// Tool labels, shortened paths, approval arguments and the input bar's texts.
import { describe, expect, it } from 'vitest';
import { modelBadgeText, placeholderFor, voiceErrorText } from '../../src/overlay/input';
import { formatApprovalArgs, shortenPath, toolLabel } from '../../src/overlay/tools';

describe('toolLabel', () => {
  it.each([
    ['take_screenshot', {}, 'Taking screenshot'],
    ['focus_window', { title: 'Mail' }, 'Focusing Mail'],
    ['focus_window', undefined, 'Focusing window'],
    ['click_at', { x: 10, y: 20 }, 'Clicking (10, 20)'],
    ['drag_mouse', { from_x: 1, from_y: 2, to_x: 3, to_y: 4 }, 'Dragging (1,2)→(3,4)'],
    ['press_key', { key: 'c', modifiers: ['ctrl', 'shift'] }, 'Pressing ctrl+shift+c'],
    ['press_key', { key: 'Enter', modifiers: [] }, 'Pressing Enter'],
    ['type_text', { text: 'a'.repeat(40) }, `Typing "${'a'.repeat(22)}…"`],
    ['type_text', { text: 'short' }, 'Typing "short"'],
    ['scroll', { direction: 'down' }, 'Scrolling down'],
    ['read_file', { path: 'C:\\Users\\me\\file.txt' }, 'Reading …/me/file.txt'],
    ['read_file', { path: 'notes.txt' }, 'Reading notes.txt'],
    ['list_dir', { path: '/home/me/src' }, 'Listing …/me/src'],
    ['write_file', { path: '/etc' }, 'Writing /etc'],
    ['open_url', { url: 'https://example.com/a/very/long/path/of/things' }, 'Opening example.com/a/very/long/path/o'],
    ['open_path', { path: 'a/b' }, 'Opening a/b'],
    ['run_command', { program: 'git' }, 'Running git'],
    ['use a tool', {}, 'use a tool'],
    ['agent mode · llama3.2', {}, 'agent mode · llama3.2'],
  ])('%s %j', (name, args, expected) => {
    expect(toolLabel(name, args)).toBe(expected);
  });
});

describe('shortenPath', () => {
  it.each([
    ['/Users/me/notes/report.txt', '…/notes/report.txt'],
    ['/etc', '/etc'],
    ['a/b', 'a/b'],
    ['a\\b', 'a\\b'],
  ])('%s', (path, expected) => {
    expect(shortenPath(path)).toBe(expected);
  });
});

describe('formatApprovalArgs', () => {
  it.each([
    [
      'a command line with a quoted word and a further argument',
      'run_command',
      { program: 'git', args: ['commit', '-m', 'fix the "bug" now'], cwd: '/repo' },
      'git commit -m "fix the \\"bug\\" now"\ncwd: /repo',
    ],
    ['an empty word is quoted', 'run_command', { program: 'echo', args: [''] }, 'echo ""'],
    ['args that are not a list stay a line', 'run_command', { program: 'ls', args: 'x' }, 'ls\nargs: x'],
    ['other tools: one line per key, JSON for non-text', 'write_file', { path: '/tmp/a', content: 'hi', mode: { x: 1 } }, 'path: /tmp/a\ncontent: hi\nmode: {"x":1}'],
    ['no arguments', 'take_screenshot', undefined, ''],
  ])('%s', (_name, tool, args, expected) => {
    expect(formatApprovalArgs(tool, args)).toBe(expected);
  });

  it.each([
    ['the order given wins over the object\'s', ['path', 'content', 'append'], 'path: /a\ncontent: x\nappend: false'],
    ['keys the order leaves out follow, unknown names are skipped', ['content', 'nope'], 'content: x\nappend: false\npath: /a'],
    ['no usable order keeps the object\'s', 'path', 'append: false\ncontent: x\npath: /a'],
  ])('%s', (_name, order, expected) => {
    expect(formatApprovalArgs('write_file', { append: false, content: 'x', path: '/a' }, order)).toBe(expected);
  });
});

describe('placeholderFor', () => {
  it.each([
    [{ transcribing: true, busy: true, agentName: 'Codex', act: true }, 'Transcribing…'],
    [{ transcribing: false, busy: true, agentName: 'Codex', act: true }, 'Responding…'],
    [{ transcribing: false, busy: false, agentName: 'Codex', act: true }, 'Tell Codex what to do on screen'],
    [{ transcribing: false, busy: false, agentName: 'Codex', act: false }, 'Ask Codex'],
    [{ transcribing: false, busy: false, act: true }, 'Tell it what to do'],
    [{ transcribing: false, busy: false, act: false }, 'Ask about what you are pointing at'],
  ])('%j', (state, expected) => {
    expect(placeholderFor(state)).toBe(expected);
  });
});

describe('the input bar texts', () => {
  it.each([
    ['llama3.2:latest', 'llama3.2'],
    [':latest', 'no model'],
    ['', 'no model'],
    ['qwen:latest-x', 'qwen:latest-x'],
  ])('model badge of %j', (model, expected) => {
    expect(modelBadgeText(model)).toBe(expected);
  });

  it.each([
    ['Sign in to Tarvik first.', 'Sign in to Tarvik first.'],
    ['Error: no-stt-provider', 'no-stt-provider'],
    ['x'.repeat(300), 'x'.repeat(150)],
    ['', 'Voice input failed. Please type your query.'],
    ['Error: ', 'Voice input failed. Please type your query.'],
  ])('voice error of %j', (error, expected) => {
    expect(voiceErrorText(error)).toBe(expected);
  });
});
