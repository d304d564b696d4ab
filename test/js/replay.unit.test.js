'use strict';
// The commands a replay sends, against a control channel of the test's own:
// in the recording's order, and a failing name's next value set before it is
// served again, so that no client can read the value it held before it failed.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { Replay } = require('../../lib/replay/player');

// A control channel that says "ok" to everything and keeps what it was sent.
const fakeControl = () => {
  const sent = [];
  return { sent, send: async (line) => (sent.push(line), 'ok') };
};
const settings = { speed: 10000, asFastAsRead: false, readTimeoutMs: 1000 };
const line = (entries) => entries.map((e, i) => ({ ...e, line: i + 2 }));

describe('what a replay sends', () => {
  it('each change in order, a status as fail, the value after it before unfail', async () => {
    const control = fakeControl();
    const entries = line([
      { t: 0, name: 'a b', value: '1' },
      { t: 1, name: 'a b', status: -2 },
      { t: 2, name: 'c', value: '' },
      { t: 3, name: 'a b', value: 'é' },
      { t: 4, name: 'a b', value: '3' },
    ]);
    const replay = new Replay(control, { entries }, settings);
    assert.deepEqual(await replay.done, { lines: 6, changes: 5, stopped: false });
    assert.deepEqual(control.sent, ['set a%20b 1', 'fail a%20b -2', 'set c ', 'set a%20b %C3%A9', 'unfail a%20b', 'set a%20b 3']);
  });

  it('stops at the first refusal, naming its line', async () => {
    const control = { send: async (text) => (text.startsWith('set bad') ? 'error -3 invalid name' : 'ok') };
    const replay = new Replay(control, { entries: line([{ t: 0, name: 'ok', value: '1' }, { t: 0, name: 'bad', value: '2' }, { t: 0, name: 'ok', value: '3' }]) }, settings);
    await assert.rejects(replay.done, { message: 'replay: line 3 ("bad"): invalid name (status -3)' });
    assert.equal(replay.line, 2);
  });
});
