// The assistant section's pure rules: which settings a check belongs to, the
// state labels, reading the core's answers, and the key guidance commands.
import { describe, expect, it } from 'vitest';
import {
  agentCheckKey,
  agentSlot,
  keyCopyCommand,
  readModelList,
  readReport,
  stateLabel,
} from '../../src/settings/agents';

const REMOTE = { host: 'box', port: 22, user: 'ada', key_path: '', command: 'hermes', folder: '' };
const LOCAL = { agent_folder: '/work', hermes_remote: false, remote: REMOTE };
const REMOTE_ON = { ...LOCAL, hermes_remote: true };

describe('check keys and slots', () => {
  it.each([
    { agent: 'claude', settings: LOCAL, key: 'claude /work', slot: 'claude' },
    // Only Hermes follows the server switch.
    { agent: 'codex', settings: REMOTE_ON, key: 'codex /work', slot: 'codex' },
    { agent: 'hermes', settings: LOCAL, key: 'hermes /work', slot: 'hermes' },
    {
      agent: 'hermes',
      settings: REMOTE_ON,
      key: 'hermes {"host":"box","port":22,"user":"ada","key_path":"","command":"hermes","folder":""}',
      slot: 'hermes server',
    },
  ])('$agent with the server switch $settings.hermes_remote', ({ agent, settings, key, slot }) => {
    expect(agentCheckKey(agent, settings)).toBe(key);
    expect(agentSlot(agent, settings)).toBe(slot);
  });

  it('gives equal server records one key whatever their key order, and a tested one another', () => {
    const shuffled = { folder: '', command: 'hermes', key_path: '', user: 'ada', port: 22, host: 'box' };
    expect(agentCheckKey('hermes', { ...REMOTE_ON, remote: shuffled })).toBe(agentCheckKey('hermes', REMOTE_ON));
    expect(agentCheckKey('hermes', { ...REMOTE_ON, remote: { ...REMOTE, folder: '/home/ada/w' } })).not.toBe(
      agentCheckKey('hermes', REMOTE_ON),
    );
  });
});

it.each([
  ['not_installed', 'codex', 'Not installed'],
  ['needs_setup', 'codex', 'Needs sign-in'],
  ['needs_setup', 'hermes', 'Needs setup'],
  ['ready', 'hermes', 'Ready'],
  ['problem', 'claude', 'Problem'],
] as const)('the state %s of %s reads "%s"', (state, agent, label) => {
  expect(stateLabel(state, agent)).toBe(label);
});

describe("the core's answers", () => {
  it('reads a report, and turns one it cannot read into a problem', () => {
    expect(
      readReport({ state: 'not_installed', detail: 'x', install: [{ command: 'npm i -g a', runnable: true }, { command: 'see docs' }, 7] }),
    ).toEqual({ state: 'not_installed', detail: 'x', install: [{ command: 'npm i -g a', runnable: true }, { command: 'see docs', runnable: false }] });
    expect(readReport({ state: 'gone', detail: 'x' }).state).toBe('problem');
    expect(readReport(null).state).toBe('problem');
  });

  it('reads a model list, naming a nameless model by its id', () => {
    expect(readModelList({ current: 'a', options: [{ id: 'a', name: 'A' }, { id: 'b' }, { name: 'no id' }] })).toEqual({
      current: 'a',
      options: [
        { id: 'a', name: 'A' },
        { id: 'b', name: 'b' },
      ],
    });
    expect(readModelList(null)).toEqual({ current: '', options: [] });
  });
});

it.each([
  [{ host: 'box', port: 22, user: 'ada' }, 'ssh-copy-id -i ~/.ssh/tarvik_hermes.pub ada@box'],
  [{ host: '203.0.113.10', port: 2222, user: '' }, 'ssh-copy-id -i ~/.ssh/tarvik_hermes.pub -p 2222 user@203.0.113.10'],
])('the key for %o is copied with %s', (remote, command) => {
  expect(keyCopyCommand(remote)).toBe(command);
});
