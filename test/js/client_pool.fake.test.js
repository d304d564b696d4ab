'use strict';
// TarvexClient's pool of library connections against the scripted library:
// reads in parallel, writes in call order, and a lost connection replaced
// while the others go on.
const { describe, it, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const fake = require('./support/client_fake');
const { until, record } = require('./support/wait');

const { TarvexClient, dir } = fake.loadClientWithFake();
const release = path.join(dir, 'release');

const clients = [];
function client(options) {
  const c = new TarvexClient({ path: '/run/fake.uds', timeout: 20000, ...options });
  clients.push(c);
  return c;
}

const traced = (what, op) => fake.trace().filter((t) => t.what === what && t.op === op).length;
// The trace as "begin read", "end write", ... without the opens.
const sequence = () => fake.trace().filter((t) => t.op !== 'open').map((t) => `${t.what} ${t.op}`);

// Opens `n` connections: a read held in the library until the release while
// n - 1 others need connections of their own.
async function warm(c, n) {
  fake.script({ FAKE_IPC_BLOCK_ON: 'warm', FAKE_IPC_RELEASE: release });
  const opened = traced('end', 'open');
  const held = c.read('warm').catch(() => {});
  const others = Array.from({ length: n - 1 }, () => c.read('warm-other').catch(() => {}));
  await until(() => traced('end', 'open') === opened + n - 1, `${n} connections open`);
  await Promise.all(others);
  fs.writeFileSync(release, '');
  await held;
  fs.rmSync(release, { force: true });
  fake.script({ FAKE_IPC_RELEASE: release });
  fake.clear();
}

describe('a pool of library connections', () => {
  beforeEach(() => {
    fake.script({ FAKE_IPC_RELEASE: release });
    fs.rmSync(release, { force: true });
    fake.clear();
  });
  afterEach(async () => {
    fs.writeFileSync(release, '');
    await Promise.all(clients.splice(0).map((c) => c.stop()));
    await fake.settled();
  });

  it('runs reads and readMany beside a read held in the library, each on a thread of its own', async () => {
    const c = client();
    await c.start();
    await c.write('a', '1');
    await c.write('b', '2');
    fake.script({ FAKE_IPC_BLOCK_ON: 'slow', FAKE_IPC_RELEASE: release });
    let settled = false;
    const slow = c.read('slow').catch((e) => e.code).finally(() => { settled = true; });
    await until(() => traced('begin', 'read') === 1, 'the slow read began');
    assert.equal(await c.read('a'), '1');
    assert.deepEqual(await c.readMany(['a', 'b', 'a']), { a: '1', b: '2' });
    assert.equal(settled, false, 'the later reads waited for the held one');
    fs.writeFileSync(release, '');
    assert.equal(await slow, 'ERR_TARVEX_FAILED'); // the fake holds no "slow"
    const threads = new Set(fake.trace().filter((t) => t.op === 'read').map((t) => t.thread));
    assert.ok(threads.size >= 2 && threads.size <= 8, `reads ran on ${threads.size} threads`);
    assert.ok(traced('end', 'open') <= 8, 'no more connections than the default eight');
  });

  it('opens no more connections than `connections`', async () => {
    const c = client({ connections: 2 });
    await c.start();
    fake.script({ FAKE_IPC_BLOCK_ON: 'slow', FAKE_IPC_RELEASE: release });
    const reads = Array.from({ length: 6 }, () => c.read('slow').catch((e) => e.code));
    await until(() => traced('begin', 'read') === 2, 'two reads in the library');
    fs.writeFileSync(release, '');
    assert.deepEqual(await Promise.all(reads), Array(6).fill('ERR_TARVEX_FAILED'));
    assert.equal(traced('end', 'open'), 2);
    assert.equal(new Set(fake.trace().filter((t) => t.op === 'read').map((t) => t.thread)).size, 2);
  });

  // Each case: a slow first call (held 300 ms in the library on "x"), then
  // calls made after it, on a pool whose four connections are already open.
  // `phases`: the library's begins and ends fall into these groups one after
  // the other; a call that overtook would begin in an earlier group (and a
  // read would see the old value).
  const W = ['begin write', 'end write'];
  const reads = (n) => [...Array(n).fill('begin read'), ...Array(n).fill('end read')];
  const ordering = [
    {
      name: 'a read after a write sees it',
      calls: (c) => [c.write('x', 'new'), c.read('x')],
      results: [undefined, 'new'],
      phases: [W, reads(1)],
    },
    {
      name: 'writes take effect in call order',
      calls: (c) => [c.write('x', '1'), c.write('y', '2'), c.write('x', '3')],
      results: [undefined, undefined, undefined],
      phases: [W, W, W],
      after: { x: '3', y: '2' },
    },
    {
      name: 'a write waits for the reads before it',
      calls: (c) => [c.read('x'), c.readMany(['y', 'y']), c.write('y', 'later')],
      results: ['old', { y: 'old' }, undefined],
      phases: [reads(3), W],
    },
    {
      name: 'reads after a write wait for it, and a write after them for them',
      calls: (c) => [c.write('x', 'mid'), c.readMany(['y', 'x']), c.write('x', 'late')],
      results: [undefined, { x: 'mid', y: 'old' }, undefined],
      phases: [W, reads(2), W],
    },
  ];
  for (const step of ordering) {
    it(`keeps the order: ${step.name}`, async () => {
      const c = client();
      await c.start();
      await c.write('x', 'old');
      await c.write('y', 'old');
      await warm(c, 4);
      fake.script({ FAKE_IPC_BLOCK_ON: 'x', FAKE_IPC_BLOCK_MS: '300' });
      assert.deepEqual(await Promise.all(step.calls(c)), step.results);
      const seen = sequence();
      let at = 0;
      for (const phase of step.phases) {
        const group = seen.slice(at, at + phase.length);
        assert.deepEqual([...group].sort(), [...phase].sort(), `at ${at} in ${seen.join(', ')}`);
        at += phase.length;
      }
      assert.equal(seen.length, at);
      fake.script({});
      if (step.after) assert.deepEqual(await c.readMany(Object.keys(step.after)), step.after);
    });
  }

  it('gives each read waiting on a busy thread its own answer, failures included', async () => {
    // Four connections for 16 reads: every thread has reads waiting on it.
    const c = client({ connections: 4 });
    await c.start();
    const names = Array.from({ length: 16 }, (_, i) => `n${i}`);
    for (const [i, name] of names.entries()) if (i % 3 !== 0) await c.write(name, `v${i}`);
    await warm(c, 4);
    const outcomes = await Promise.allSettled(names.map((name) => c.read(name)));
    const got = outcomes.map((o) => (o.status === 'fulfilled' ? o.value : o.reason.code));
    assert.deepEqual(got, names.map((_, i) => (i % 3 === 0 ? 'ERR_TARVEX_FAILED' : `v${i}`)));
    assert.equal(traced('end', 'open'), 0, 'no connection beyond the four');
    assert.equal(new Set(fake.trace().filter((t) => t.op === 'read').map((t) => t.thread)).size, 4);
  });

  it('drops the answer of a read aborted while it waits on a thread, and answers those around it', async () => {
    const c = client({ connections: 1 });
    await c.start();
    await c.write('held', 'h');
    await c.write('y', 'why');
    fake.script({ FAKE_IPC_BLOCK_ON: 'held', FAKE_IPC_BLOCK_MS: '200' });
    const controller = new AbortController();
    const held = c.read('held');
    const x = c.read('held', { signal: controller.signal });
    const y = c.read('y');
    controller.abort();
    await assert.rejects(x, { name: 'AbortError' });
    assert.equal(traced('end', 'read'), 0, 'the abort did not wait for the held read');
    assert.deepEqual(await Promise.all([held, y]), ['h', 'why']);
    fake.script({});
    assert.equal(await c.read('y'), 'why');
    assert.equal(c.isConnected(), true);
  });

  it('sends the reads behind a call that times out again, on another connection', async () => {
    const c = client({ connections: 2, timeout: 1500, reconnect: false });
    await c.start();
    await c.write('x', 'kept');
    await c.write('first', '1');
    await warm(c, 2);
    const seen = record(c, ['lost', 'error']);
    // One connection busy for 700 ms and past the slow mark: nothing goes
    // behind it. Wide margins: x must be sent while it is busy, and it must
    // be done before the other's timeout.
    fake.script({ FAKE_IPC_BLOCK_ON: 'first', FAKE_IPC_BLOCK_MS: '700' });
    const first = c.read('first');
    await until(() => traced('begin', 'read') === 1, 'the first read began');
    await new Promise((resolve) => setTimeout(resolve, 50));
    // The other takes a read that never returns, and the next read waits behind it.
    fake.script({ FAKE_IPC_BLOCK_ON: 'stuck', FAKE_IPC_RELEASE: release });
    const settled = [];
    const stuck = c.read('stuck').catch((e) => e.code).finally(() => settled.push('stuck'));
    const x = c.read('x').finally(() => settled.push('x'));
    assert.equal(await first, '1');
    assert.equal(await x, 'kept');
    assert.equal(await stuck, 'ERR_TARVEX_TIMEOUT');
    assert.deepEqual(settled, ['stuck', 'x'], 'x waited behind the stuck read, then went elsewhere');
    assert.deepEqual(seen, [], 'the client as a whole lost nothing');
    assert.equal(c.isConnected(), true);
  });

  it('replaces a lost connection while the calls on the others go on', async () => {
    const c = client({ reconnect: { minDelay: 1, maxDelay: 1 } });
    await c.start();
    await c.write('held', 'kept');
    await c.write('w', 'before');
    await warm(c, 2);
    const seen = record(c, ['lost', 'connect', 'reconnecting', 'error']);
    fake.script({ FAKE_IPC_BLOCK_ON: 'held', FAKE_IPC_RELEASE: release });
    const held = c.read('held');
    await until(() => traced('begin', 'read') === 1, 'the held read began');
    // From now on the library reports every new call lost; the held one began before.
    fake.script({ FAKE_IPC_BLOCK_ON: 'held', FAKE_IPC_RELEASE: release, FAKE_IPC_LOSE: '1' });
    await assert.rejects(c.read('gone'), { code: 'ERR_TARVEX_LOST' });
    assert.equal(c.isConnected(), true);
    await until(() => traced('end', 'open') === 1, 'a replacement opened');
    fake.script({ FAKE_IPC_BLOCK_ON: 'held', FAKE_IPC_RELEASE: release });
    // A write would wait for the held read: a read goes on the replacement.
    assert.equal(await c.read('w'), 'before');
    fs.writeFileSync(release, '');
    assert.equal(await held, 'kept');
    await c.write('w', 'after');
    assert.equal(await c.read('w'), 'after');
    assert.deepEqual(seen, [], 'the client as a whole lost nothing');
    assert.equal(c.isConnected(), true);
  });

  it('is lost as a whole when the replacement of a lost connection cannot open', async () => {
    const c = client({ reconnect: false });
    await c.start();
    await c.write('held', 'kept');
    await warm(c, 2);
    const seen = record(c, ['lost', 'connect']);
    fake.script({ FAKE_IPC_BLOCK_ON: 'held', FAKE_IPC_RELEASE: release });
    const held = c.read('held');
    await until(() => traced('begin', 'read') === 1, 'the held read began');
    fake.script({ FAKE_IPC_BLOCK_ON: 'held', FAKE_IPC_RELEASE: release, FAKE_IPC_LOSE: '1', FAKE_IPC_OPEN_FAIL: '1' });
    await assert.rejects(c.read('gone'), { code: 'ERR_TARVEX_LOST' });
    await until(() => seen.length > 0, 'the client lost');
    assert.deepEqual(seen.map(([name, e]) => [name, e.code]), [['lost', 'ERR_TARVEX_OPEN']]);
    assert.equal(c.isConnected(), false);
    await assert.rejects(c.read('a'), { code: 'ERR_TARVEX_NOT_CONNECTED' });
    // The call already in the library keeps its connection until it returns.
    fs.writeFileSync(release, '');
    assert.equal(await held, 'kept');
    await until(() => traced('begin', 'close') === 2, 'both handles closed');
  });
});
