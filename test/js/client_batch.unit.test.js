'use strict';
// readMany's batch: one Promise for the reads of many names, settled once
// all of them are, by the first failure in the order of the names whatever
// order the answers come in.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { Batch, BatchRead } = require('../../lib/client/batch');

// Settles a batch of `names` with `answers` ([index, error or value]) in the
// order given; resolves with what its Promise settled with.
function run(names, answers, signal) {
  let reads;
  const settled = new Promise((resolve, reject) => {
    const batch = new Batch(names, signal, resolve, reject);
    reads = names.map((_, i) => new BatchRead(batch, i, i + 1));
  });
  let early = false;
  settled.then(() => (early = true), () => (early = true));
  return (async () => {
    for (const [index, outcome] of answers) {
      assert.equal(early, false, 'settled before its last read');
      if (outcome instanceof Error) reads[index].reject(outcome);
      else reads[index].resolve(outcome);
      await null;
    }
    return settled.then((values) => ({ values }), (error) => ({ error }));
  })();
}

describe('readMany batch', () => {
  const first = new Error('first');
  const second = new Error('second');
  const cases = [
    ['answers in order', [[0, '1'], [1, '2'], [2, '3']], { values: { a: '1', b: '2', c: '3' } }],
    ['answers out of order', [[2, '3'], [0, '1'], [1, '2']], { values: { a: '1', b: '2', c: '3' } }],
    ['a later name fails first', [[2, second], [0, '1'], [1, first]], { error: first }],
    ['an earlier name fails last', [[1, second], [2, '3'], [0, first]], { error: first }],
    ['the first name fails first, a later one after it', [[0, first], [1, '2'], [2, second]], { error: first }],
    ['only the last fails', [[0, '1'], [1, '2'], [2, second]], { error: second }],
  ];
  for (const [title, answers, expected] of cases) {
    it(`${title}: settles once all are in, with the values or the first failure by name`, async () => {
      const outcome = await run(['a', 'b', 'c'], answers);
      if (expected.values) assert.deepEqual(outcome, expected);
      else assert.equal(outcome.error, expected.error);
    });
  }

  it('a name that is an object key of its own, __proto__ included, is an own property', async () => {
    const { values } = await run(['__proto__', 'constructor'], [[0, 'x'], [1, 'y']]);
    assert.deepEqual(Object.keys(values), ['__proto__', 'constructor']);
    assert.equal(Object.getPrototypeOf(values), Object.prototype);
    assert.equal(Object.getOwnPropertyDescriptor(values, '__proto__').value, 'x');
  });

  it('a name given twice has the value of its later place, whichever answer came last', async () => {
    const { values } = await run(['a', 'b', 'a'], [[2, 'later'], [1, 'b'], [0, 'earlier']]);
    assert.deepEqual(Object.entries(values), [['a', 'later'], ['b', 'b']]);
  });

  it('once its signal aborted, the AbortError alone, not the reads own errors', async () => {
    const ac = new AbortController();
    ac.abort();
    const { error } = await run(['a', 'b'], [[1, second], [0, first]], ac.signal);
    assert.equal(error.name, 'AbortError');
  });

  it('its reads are queued calls: a read each, in the order of the names', () => {
    const batch = new Batch(['a', 'b'], undefined, () => {}, () => {});
    const reads = [new BatchRead(batch, 0, 7), new BatchRead(batch, 1, 8)];
    assert.deepEqual(reads.map((r) => [r.kind, r.name, r.seq, r.value]), [['read', 'a', 7, undefined], ['read', 'b', 8, undefined]]);
  });
});
