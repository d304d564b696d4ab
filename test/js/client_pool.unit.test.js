'use strict';
// TarvexClient's pool against a fake core (support/fake_core.js): the order
// of calls, the bound on the connections of a process shared by its clients,
// idle connections closing, and reconnection after a loss. No addon, no
// library: what is tested is the JavaScript above the native core.
const { describe, it, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { withCore } = require('../../lib/client');
const { Slots } = require('../../lib/client/slots');
const { FakeDriver } = require('./support/fake_core');
const { until, nextEvent } = require('./support/wait');

// A path where no socket is, so that a failed open is explained quickly.
const PATH = '/nonexistent-tarvex-folder/fake.uds';

const started = [];
// A client class on `driver`, its clients sharing `limit` connections as
// the clients of one process do.
function processOf(driver, limit = 8) {
  const Client = withCore(driver.core(), new Slots(limit));
  return (options) => {
    const c = new Client({ path: PATH, timeout: 20000, reconnect: false, ...options });
    started.push(c);
    return c;
  };
}

afterEach(async () => {
  await Promise.all(started.splice(0).map((c) => c.stop()));
});

// Opens `n` connections of `c`: reads held until each has one of its own.
async function warm(driver, c, n) {
  driver.vars.set('warm', '1');
  driver.hold('warm', n);
  const reads = Array.from({ length: n }, () => c.read('warm'));
  await until(() => driver.began('read', 'warm').length === n, `${n} connections open`);
  driver.release('warm');
  await Promise.all(reads);
  driver.log.length = 0;
}

describe('the order of calls, against a fake core', () => {
  // Each case: the calls made at once ([kind, name] in call order), the name
  // whose first call the driver holds until the others had their chance,
  // and what must hold of the log once all settled.
  const cases = [
    {
      what: 'a read made after a write waits for it, and sees its value',
      calls: [['write', 'x', '2'], ['read', 'x'], ['read', 'y']],
      held: 'x',
      check: (d, results) => {
        assert.ok(d.index('begin', 'read', 'x') > d.index('end', 'write', 'x'), 'the read overtook the write');
        assert.ok(d.index('begin', 'read', 'y') > d.index('end', 'write', 'x'), 'a later read overtook the write');
        assert.equal(results[1], '2');
      },
    },
    {
      what: 'a write waits for the reads before it',
      calls: [['read', 'a'], ['read', 'b'], ['write', 'b', '3'], ['read', 'b']],
      held: 'a',
      check: (d, results) => {
        assert.ok(d.index('begin', 'write', 'b') > d.index('end', 'read', 'a'), 'the write overtook an earlier read');
        assert.deepEqual([results[1], results[3]], ['1', '3']);
      },
    },
    {
      what: 'writes land in call order',
      calls: [['write', 'w', '1'], ['write', 'w', '2'], ['write', 'w', '3'], ['read', 'w']],
      held: 'w',
      check: (d, results) => {
        assert.equal(d.vars.get('w'), '3', 'an earlier write landed last');
        assert.equal(results[3], '3');
      },
    },
  ];
  for (const { what, calls, held, check } of cases) {
    it(what, async () => {
      const driver = new FakeDriver();
      for (const n of ['a', 'b', 'x', 'y', 'w']) driver.vars.set(n, '1');
      const c = processOf(driver)({ connections: 4 });
      await c.start();
      await warm(driver, c, 4); // idle connections, which an out-of-turn call would take
      driver.hold(held, 1);
      const results = calls.map(([kind, name, value]) => (kind === 'read' ? c.read(name) : c.write(name, value)));
      await until(() => driver.log.some((e) => e.at === 'begin' && e.name === held), 'the held call began');
      // Whatever may go beside the held call has run, and settled: anything
      // that would overtake it has been sent by now.
      const deadline = Date.now() + 5000;
      do {
        for (let i = 0; i < 3; i++) await new Promise(setImmediate);
      } while (!driver.quiet() && Date.now() < deadline);
      assert.ok(driver.quiet(), 'the driver never became quiet but for the held call');
      driver.release(held);
      check(driver, await Promise.all(results));
    });
  }

  it('runs reads beside one held in the driver, each on a connection of its own', async () => {
    const driver = new FakeDriver();
    for (const n of ['a', 'b', 'c']) driver.vars.set(n, n);
    const c = processOf(driver)({ connections: 3 });
    await c.start();
    driver.hold('a');
    const slow = c.read('a');
    await until(() => driver.began('read', 'a').length === 1, 'the held read began');
    assert.deepEqual(await Promise.all([c.read('b'), c.read('c')]), ['b', 'c']);
    driver.release('a');
    assert.equal(await slow, 'a');
    const conns = new Set(driver.log.filter((e) => e.op === 'read').map((e) => e.conn));
    assert.ok(conns.size >= 2 && conns.size <= 3, `reads ran on ${conns.size} connections`);
  });
});

describe('how many connections a burst of reads runs on, against a fake core', () => {
  // Runs `steps` on a client of 8 connections: a number is a burst of that
  // many reads at once, 'closed' waits until the pool holds no more than
  // four. The first bursts time the calls. Returns how many connections the
  // reads of the last burst ran on.
  async function lastBurst(callMs, steps) {
    const driver = new FakeDriver({ callMs });
    for (let i = 0; i < 64; i++) driver.vars.set(`v${i}`, String(i));
    const c = processOf(driver, 64)({ connections: 8 });
    await c.start();
    for (const step of steps) {
      driver.log.length = 0;
      if (step === 'closed') {
        await until(() => driver.connected.size <= 4, 'the connections beyond four closed', 10000);
        continue;
      }
      const names = Array.from({ length: step }, (_, i) => `v${i}`);
      assert.deepEqual(await Promise.all(names.map((n) => c.read(n))), names.map((_, i) => String(i)));
    }
    return new Set(driver.log.filter((e) => e.op === 'read').map((e) => e.conn)).size;
  }

  const cases = [
    // Four keep a fast driver busy; more would only wake more threads.
    { what: 'fast calls, 16 at once: four connections, four reads waiting on each', callMs: 0.01, steps: [16, 16, 16, 16], check: (n) => n === 4 },
    { what: 'fast calls, 64 at once, more than four hold: more open', callMs: 0.01, steps: [16, 16, 'closed', 64], check: (n) => n > 4 },
    // A driver that takes its time answers many at once sooner.
    { what: 'slow calls, 16 at once: a connection each, as many as may be', callMs: 5, steps: [16, 16, 16], check: (n) => n === 8 },
  ];
  for (const { what, callMs, steps, check } of cases) {
    it(what, async () => {
      const used = await lastBurst(callMs, steps);
      assert.ok(check(used), `the reads ran on ${used} connections`);
    });
  }
});

describe('the connections of a process, against a fake core', () => {
  it('50 clients x 16 reads hold no more than the bound of 4, and leave the driver to another process', async () => {
    // The user's share of the driver is below what greedy clients would take.
    const driver = new FakeDriver({ share: 40 });
    for (let i = 0; i < 4; i++) driver.vars.set(`v${i}`, String(i));
    const client = processOf(driver, 4);
    const clients = Array.from({ length: 50 }, () => client());
    await Promise.all(clients.map((c) => c.start()));
    const round = (c) => Promise.all(Array.from({ length: 16 }, (_, i) => c.read(`v${i % 4}`)));
    for (let r = 0; r < 3; r++) {
      const answers = await Promise.all(clients.map(round));
      for (const a of answers) assert.deepEqual(a, Array.from({ length: 16 }, (_, i) => String(i % 4)));
    }
    assert.ok(driver.most <= 4, `the process held ${driver.most} connections at once`);
    assert.equal(driver.refused, 0);
    // Another process of the same user, beside a fourth round.
    const load = Promise.all(clients.map(round));
    const other = processOf(driver, 4)({ timeout: 5000 });
    await other.start();
    assert.equal(await other.read('v1'), '1');
    await load;
  });

  it('gives a client that gets no slot within its timeout ERR_TARVEX_OPEN with the reason', async () => {
    const driver = new FakeDriver();
    driver.vars.set('held', '1');
    const client = processOf(driver, 1);
    const holder = client();
    await holder.start();
    driver.hold('held');
    const busy = holder.read('held');
    await until(() => driver.began('read', 'held').length === 1, 'the holder is busy');
    const late = client({ timeout: 100 });
    const error = await late.start().then(() => null, (e) => e);
    assert.equal(error && error.code, 'ERR_TARVEX_OPEN');
    assert.equal(error.cause.kind, 'refused');
    assert.match(error.message, /no connection slot left for this client within 100 ms: this process holds 1 of the 1/);
    assert.equal(late.status, 'idle');
    driver.release('held');
    assert.equal(await busy, '1');
    // The slot is free again: the late client gets it now.
    await late.start();
    assert.equal(await late.read('held'), '1');
  });

  it('closes extra connections once they stay idle, and keeps one', async () => {
    const driver = new FakeDriver();
    driver.vars.set('a', '1');
    const c = processOf(driver)({ connections: 4 });
    await c.start();
    driver.hold('a');
    const reads = Array.from({ length: 4 }, () => c.read('a'));
    await until(() => driver.began('read', 'a').length === 4, 'four reads on four connections');
    driver.release('a');
    await Promise.all(reads);
    assert.equal(driver.connected.size, 4);
    await until(() => driver.connected.size === 1, 'the idle ones closed', 10000);
    assert.equal(await c.read('a'), '1');
    assert.equal(c.isConnected(), true);
  });
});

describe('reconnection, against a fake core', () => {
  it('a dropped driver fails the call in the library, then the client reconnects and reads', async () => {
    const driver = new FakeDriver();
    driver.vars.set('a', '1');
    const c = processOf(driver)({ reconnect: { minDelay: 1, maxDelay: 5, jitter: 0 } });
    await c.start();
    assert.equal(await c.read('a'), '1');
    driver.drop();
    const lost = nextEvent(c, 'lost');
    await assert.rejects(c.read('a'), { code: 'ERR_TARVEX_LOST' });
    assert.equal((await lost).code, 'ERR_TARVEX_LOST');
    await nextEvent(c, 'connect');
    assert.equal(await c.read('a'), '1');
  });

  it('a driver that refuses the open: start() tries again and rejects once the tries run out', async () => {
    const driver = new FakeDriver();
    driver.up = false;
    const c = processOf(driver)({ reconnect: { minDelay: 1, maxDelay: 2, retries: 2, jitter: 0 } });
    const attempts = [];
    c.on('reconnecting', ({ attempt }) => attempts.push(attempt));
    await assert.rejects(c.start(), { code: 'ERR_TARVEX_OPEN' });
    assert.deepEqual(attempts, [1, 2]);
    assert.equal(driver.log.filter((e) => e.op === 'open' && e.at === 'begin').length, 3);
    driver.up = true;
    await c.start();
    assert.equal(c.status, 'connected');
  });
});
