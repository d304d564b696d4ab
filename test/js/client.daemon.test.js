'use strict';
// TarvexClient against tarvexd: the Promise API, its errors, and what happens
// when the driver stalls (SIGSTOP), drops its clients or dies
// (SIGKILL).
const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
// A driver killed and started again on its socket: beyond tarvex/testing.
const { startDaemon, Daemon } = require('./support/daemon');
const { startSimulator } = require('./support/simulator');
const { sleep, nextEvent, until, record } = require('./support/wait');
const paths = require('./support/paths');

process.env.TARVEX_ADDON = paths.addon;
const { TarvexClient } = require('../../lib');

const rejectsWith = (promise, code, message) =>
  assert.rejects(promise, (error) => {
    assert.equal(error.code, code);
    if (message !== undefined) assert.equal(error.message, message);
    return true;
  });

const clients = [];
function client(options) {
  const c = new TarvexClient(options);
  clients.push(c);
  return c;
}
afterEach(async () => {
  await Promise.all(clients.splice(0).map((c) => c.stop()));
});

describe('TarvexClient against tarvexd', () => {
  let daemon;
  before(async () => {
    daemon = await startSimulator({ vars: JSON.parse(fs.readFileSync(`${paths.root}/examples/vars.json`, 'utf8')) });
  });
  after(async () => daemon.stop());

  it('starts, writes, reads, reads many and stops', async () => {
    const c = client({ path: daemon.path });
    assert.equal(c.isConnected(), false);
    const seen = record(c, ['connect']);
    assert.equal(await c.start(), undefined);
    assert.equal(c.isConnected(), true);
    assert.equal(await c.start(), undefined); // already connected: nothing new
    assert.deepEqual(seen, [['connect', undefined]]);
    assert.equal(await c.write('speed', '42'), undefined);
    assert.equal(await c.read('speed'), '42');
    await c.write('Größe', 'naïve ✓');
    assert.equal(await c.read('Größe'), 'naïve ✓');
    assert.deepEqual(await c.readMany(['speed', 'Größe', 'speed']), { speed: '42', 'Größe': 'naïve ✓' });
    assert.deepEqual(await c.readMany([]), {});
    await c.write('__proto__', 'own');
    const many = await c.readMany(['__proto__']);
    assert.deepEqual(Object.getOwnPropertyDescriptor(many, '__proto__').value, 'own');
    assert.equal(Object.getPrototypeOf(many), Object.prototype);
    await c.stop();
    assert.equal(c.isConnected(), false);
    await rejectsWith(c.read('speed'), 'ERR_TARVEX_NOT_CONNECTED');
    await c.start(); // a stopped client may start again
    assert.equal(await c.read('speed'), '42');
  });

  it('keeps the order of calls made at once, and two start() calls share one open', async () => {
    const c = client({ path: daemon.path });
    const [a, b] = [c.start(), c.start()];
    await Promise.all([a, b]);
    const writes = Array.from({ length: 20 }, (_, i) => c.write('order', String(i)));
    const reads = Array.from({ length: 5 }, () => c.read('order'));
    await Promise.all(writes);
    assert.deepEqual(await Promise.all(reads), ['19', '19', '19', '19', '19']);
  });

  it('rejects, never throws, and reports each failure with its code', async () => {
    const c = client({ path: daemon.path });
    await rejectsWith(c.read('speed'), 'ERR_TARVEX_NOT_CONNECTED');
    await rejectsWith(c.write('speed', '1'), 'ERR_TARVEX_NOT_CONNECTED');
    await rejectsWith(c.readMany(['speed']), 'ERR_TARVEX_NOT_CONNECTED');
    await c.start();
    const cases = [
      [() => c.read('no such variable'), -2, "Couldn't read no such variable"],
      [() => c.write('', 'x'), -3, "Couldn't write x to "],
      [() => c.write('long', 'v'.repeat(4096)), -5, `Couldn't write ${'v'.repeat(4096)} to long`],
    ];
    for (const [call, status, message] of cases) {
      await assert.rejects(call(), (e) => e.code === 'ERR_TARVEX_FAILED' && e.status === status && e.message === message);
    }
    // 49 bytes fit the 50-byte buffer with their NUL; 50 do not.
    await c.write('fits', 'x'.repeat(49));
    assert.equal(await c.read('fits'), 'x'.repeat(49));
    await c.write('too long', 'é'.repeat(25));
    await assert.rejects(c.read('too long'), (e) => e.code === 'ERR_TARVEX_FAILED' && e.status === -7);
    await assert.rejects(c.readMany(['speed', 'missing', 'also missing']), { code: 'ERR_TARVEX_FAILED', message: "Couldn't read missing" });
    assert.equal(c.isConnected(), true); // a refused request is not a lost connection
  });

  it('on a slow driver, calls made at once run on the pool, and each read sees the writes made before it', async () => {
    const slow = await startSimulator({ latency: 20 });
    try {
      const c = client({ path: slow.path });
      await c.start();
      const calls = [];
      for (let i = 0; i < 6; i++) {
        calls.push(c.write('seq', String(i)), c.read('seq'), c.readMany(['seq', 'seq']), c.read('seq'));
      }
      const results = await Promise.all(calls);
      for (let i = 0; i < 6; i++) {
        assert.deepEqual(results.slice(4 * i, 4 * i + 4), [undefined, String(i), { seq: String(i) }, String(i)], `round ${i}`);
      }
    } finally {
      await slow.stop();
    }
  });

  it('hands a connection no more reads than its thread holds: 256 at once on one connection all come back', async () => {
    for (const connections of [1, 2]) {
      const c = client({ path: daemon.path, connections });
      await c.start();
      await c.write('wide', 'w');
      const reads = await Promise.allSettled(Array.from({ length: 256 }, () => c.read('wide')));
      assert.deepEqual(reads.filter((r) => r.status === 'rejected').map((r) => r.reason.message), [], `${connections} connections`);
      assert.equal(reads.length, 256);
      await c.stop();
    }
  });

  it('answers the same with lowLatency, awaited and in flight, on a fast and on a slow driver', async () => {
    const slow = await startSimulator({ latency: 3 });
    try {
      for (const [driver, rounds] of [[daemon, 300], [slow, 20]]) {
        for (const lowLatency of [false, true]) {
          const what = `${driver === slow ? 'slow' : 'fast'} driver, lowLatency ${lowLatency}`;
          const c = client({ path: driver.path, lowLatency });
          await c.start();
          for (let i = 0; i < rounds; i++) {
            await c.write('spin', `${lowLatency}:${i}`);
            assert.equal(await c.read('spin'), `${lowLatency}:${i}`, what);
          }
          const calls = [];
          for (let i = 0; i < 8; i++) calls.push(c.write('spin', String(i)), c.read('spin'), c.read('spin'));
          const results = await Promise.all(calls);
          for (let i = 0; i < 8; i++) assert.deepEqual(results.slice(3 * i, 3 * i + 3), [undefined, String(i), String(i)], what);
          await c.stop();
        }
      }
    } finally {
      await slow.stop();
    }
  });

  it('refuses wrong arguments with a TypeError, before any state check', async () => {
    const c = client({ path: daemon.path });
    const bad = [
      ['read()', () => c.read()],
      ['read(1)', () => c.read(1)],
      ['read(undefined)', () => c.read(undefined)],
      ['read(String object)', () => c.read(new String('speed'))], // eslint-disable-line no-new-wrappers
      ['read(a, b)', () => c.read('a', 'b')],
      ['read with NUL', () => c.read('sp\0eed')],
      ['write(a)', () => c.write('a')],
      ['write(a, 1)', () => c.write('a', 1)],
      ['write(1, a)', () => c.write(1, 'a')],
      ['write value with NUL', () => c.write('a', 'x\0')],
      ['write(a, b, c)', () => c.write('a', 'b', 'c')],
      ['readMany(string)', () => c.readMany('speed')],
      ['readMany([1])', () => c.readMany(['speed', 1])],
      ['readMany with NUL', () => c.readMany(['\0'])],
      ['start(path)', () => c.start('/tmp/x')],
      ['stop(x)', () => c.stop(1)],
    ];
    for (const connected of [false, true]) {
      if (connected) await c.start();
      for (const [what, call] of bad) {
        let result;
        assert.doesNotThrow(() => { result = call(); }, what);
        await assert.rejects(result, (e) => e instanceof TypeError && e.code === 'ERR_TARVEX_ARGS', what);
      }
    }
  });

  it('refuses options it does not understand', () => {
    const wrong = [
      null, 'path', { path: 1 }, { path: 'a\0b' }, { timeout: 0 }, { timeout: -1 }, { timeout: NaN },
      { timeout: Infinity }, { timeout: '5' }, { reconnect: 'yes' }, { reconnect: null },
      { reconnect: { minDelay: -1 } }, { reconnect: { minDelay: 10, maxDelay: 5 } },
      { reconnect: { retries: 1.5 } }, { reconnect: { retries: -1 } },
    ];
    for (const options of wrong) {
      assert.throws(() => new TarvexClient(options), (e) => e instanceof TypeError && e.code === 'ERR_TARVEX_ARGS',
        JSON.stringify(options));
    }
    for (const options of [undefined, {}, { reconnect: false }, { reconnect: { retries: 0 } }, { timeout: 1 }]) {
      assert.equal(new TarvexClient(options).isConnected(), false);
    }
  });

  it('fails to start where nobody listens: at once without reconnect, after its retries with it', async () => {
    const nobody = `${path.dirname(daemon.path)}/nobody.uds`;
    const once = client({ path: nobody, reconnect: false });
    const seen = record(once, ['reconnecting', 'error']);
    const absent = `${nobody} does not exist (no driver has made its socket there)`;
    const fix = 'start the driver, or give the path of the socket it listens on';
    await rejectsWith(once.start(), 'ERR_TARVEX_OPEN', `Couldn't open connection to tarvex: ${absent}; ${fix}`);
    assert.deepEqual(seen, []); // the caller has the error: no 'error' event besides
    assert.equal(once.isConnected(), false);
    await rejectsWith(once.read('speed'), 'ERR_TARVEX_NOT_CONNECTED');
    const retrying = client({ path: nobody, reconnect: { minDelay: 5, maxDelay: 10, retries: 2, jitter: 0 } });
    const tries = record(retrying, ['reconnecting']);
    await rejectsWith(retrying.start(), 'ERR_TARVEX_OPEN');
    assert.deepEqual(tries.map(([, { attempt, delay }]) => ({ attempt, delay })), [{ attempt: 1, delay: 5 }, { attempt: 2, delay: 10 }]);
    // Each try says why the one before failed.
    assert.deepEqual(tries.map(([, { error }]) => [error.code, error.cause]),
      Array(2).fill(['ERR_TARVEX_OPEN', { path: nobody, kind: 'missing', reason: absent, fix }]));
  });

  it('with reconnect, start() waits for a driver that is not there yet', async () => {
    const later = new Daemon(`${path.dirname(daemon.path)}/later.uds`, []);
    const c = client({ path: later.socket, reconnect: { minDelay: 10, maxDelay: 20 } });
    const started = c.start();
    await nextEvent(c, 'reconnecting');
    assert.equal(c.isConnected(), false);
    await later.start();
    try {
      await started;
      assert.equal(c.isConnected(), true);
      await c.write('v', 'there');
      assert.equal(await c.read('v'), 'there');
    } finally {
      await later.stop();
    }
  });

  it('leaves the event loop free while a slow driver answers', async () => {
    const slow = await startSimulator({ latency: 300 });
    try {
      const c = client({ path: slow.path });
      await c.start();
      let ticks = 0;
      const timer = setInterval(() => ticks++, 10);
      await c.write('slow', 'yes');
      clearInterval(timer);
      // A blocking call would have let no timer run before it returned.
      assert.ok(ticks >= 5, `only ${ticks} ticks`);
    } finally {
      await slow.stop();
    }
  });

  it('rejects pending calls with ERR_TARVEX_STOPPED when stopped', async () => {
    const slow = await startSimulator({ latency: 300 });
    try {
      const c = client({ path: slow.path });
      await c.start();
      const pending = [c.read('a'), c.write('b', '1'), c.readMany(['c'])];
      const stopped = c.stop();
      for (const p of pending) await rejectsWith(p, 'ERR_TARVEX_STOPPED');
      await stopped;
      await rejectsWith(c.read('a'), 'ERR_TARVEX_NOT_CONNECTED');
    } finally {
      await slow.stop();
    }
  });
});

describe('TarvexClient when the driver fails', () => {
  it('times out on a driver that stopped answering, and reconnects once it answers again', async () => {
    const daemon = await startSimulator();
    try {
      const c = client({ path: daemon.path, timeout: 300, reconnect: { minDelay: 20, maxDelay: 100 } });
      await c.start();
      await c.write('v', '1');
      const seen = record(c, ['lost', 'reconnecting', 'connect']);
      process.kill(daemon.pid, 'SIGSTOP');
      const calls = [c.read('v'), c.read('v')];
      await rejectsWith(calls[0], 'ERR_TARVEX_TIMEOUT');
      await rejectsWith(calls[1], 'ERR_TARVEX_LOST'); // queued behind the stuck one
      assert.equal(c.isConnected(), false);
      await rejectsWith(c.read('v'), 'ERR_TARVEX_NOT_CONNECTED'); // no hidden queue
      assert.equal(seen[0][0], 'lost');
      assert.equal(seen[0][1].code, 'ERR_TARVEX_TIMEOUT');
      await sleep(200);
      process.kill(daemon.pid, 'SIGCONT');
      await until(() => c.isConnected(), 'connected again');
      assert.equal(await c.read('v'), '1');
      const names = seen.map(([name]) => name);
      assert.equal(names.at(-1), 'connect');
      assert.ok(names.filter((n) => n === 'reconnecting').length >= 1);
    } finally {
      process.kill(daemon.pid, 'SIGCONT');
      await daemon.stop();
    }
  });

  it('sees a dropped connection as lost and opens a fresh one', async () => {
    const daemon = await startSimulator();
    try {
      const c = client({ path: daemon.path, reconnect: { minDelay: 10, maxDelay: 10 } });
      await c.start();
      await c.write('v', 'before');
      await daemon.dropAll();
      const lost = nextEvent(c, 'lost');
      const back = nextEvent(c, 'connect');
      await rejectsWith(c.read('v'), 'ERR_TARVEX_LOST', 'Lost connection to tarvex');
      assert.equal((await lost).code, 'ERR_TARVEX_LOST');
      await back;
      assert.equal(await c.read('v'), 'before');
    } finally {
      await daemon.stop();
    }
  });

  it('with a full pool, a dropped driver is one loss for the client, and no stale connection fails a later call', async () => {
    const daemon = await startSimulator({ latency: 5 });
    try {
      const c = client({ path: daemon.path, reconnect: { minDelay: 1, maxDelay: 1 } });
      await c.start();
      await c.write('v', '1');
      // Sixteen reads at once open the other three connections.
      assert.deepEqual(await Promise.all(Array.from({ length: 16 }, () => c.read('v'))), Array(16).fill('1'));
      for (let round = 0; round < 2; round++) {
        const seen = record(c, ['lost', 'connect']);
        await daemon.dropAll();
        const back = nextEvent(c, 'connect');
        await rejectsWith(c.read('v'), 'ERR_TARVEX_LOST');
        await back;
        assert.deepEqual(seen.map(([name]) => name), ['lost', 'connect']);
        assert.deepEqual(await Promise.all(Array.from({ length: 16 }, () => c.read('v'))), Array(16).fill('1'));
        c.removeAllListeners();
      }
    } finally {
      await daemon.stop();
    }
  });

  it('backs off between tries, doubling up to maxDelay, until the driver is back', async () => {
    let daemon = await startDaemon(['--quiet']);
    const socket = daemon.socket;
    try {
      const c = client({ path: socket, reconnect: { minDelay: 10, maxDelay: 40, jitter: 0 } });
      await c.start();
      const tries = [];
      c.on('reconnecting', ({ attempt, delay }) => tries.push({ attempt, delay }));
      await daemon.stop('SIGKILL');
      await rejectsWith(c.read('v'), 'ERR_TARVEX_LOST');
      await until(() => tries.length >= 5, 'five tries');
      assert.deepEqual(tries.slice(0, 5), [
        { attempt: 1, delay: 10 }, { attempt: 2, delay: 20 }, { attempt: 3, delay: 40 },
        { attempt: 4, delay: 40 }, { attempt: 5, delay: 40 },
      ]);
      daemon = new Daemon(socket, ['--quiet']);
      const back = nextEvent(c, 'connect', 10000);
      await daemon.start();
      await back;
      await c.write('v', 'back');
      assert.equal(await c.read('v'), 'back');
    } finally {
      await daemon.stop();
    }
  });

  it('gives up after its retries, with an error event', async () => {
    const daemon = await startDaemon(['--quiet']);
    const c = client({ path: daemon.socket, reconnect: { minDelay: 5, maxDelay: 5, retries: 3 } });
    await c.start();
    const tries = record(c, ['reconnecting']);
    await daemon.stop('SIGKILL');
    const failed = nextEvent(c, 'error');
    await rejectsWith(c.write('v', '1'), 'ERR_TARVEX_LOST');
    assert.equal((await failed).code, 'ERR_TARVEX_OPEN');
    assert.equal(tries.length, 3);
    assert.equal(c.isConnected(), false);
    await rejectsWith(c.read('v'), 'ERR_TARVEX_NOT_CONNECTED');
  });

  it('stays disconnected without reconnect, until started again', async () => {
    const daemon = await startSimulator();
    try {
      const c = client({ path: daemon.path, reconnect: false });
      await c.start();
      const seen = record(c, ['lost', 'reconnecting', 'connect']);
      await daemon.dropAll();
      await rejectsWith(c.read('v'), 'ERR_TARVEX_LOST');
      await sleep(100);
      assert.deepEqual(seen.map(([n]) => n), ['lost']);
      await rejectsWith(c.read('v'), 'ERR_TARVEX_NOT_CONNECTED');
      await c.start();
      await c.write('v', 'again');
      assert.equal(await c.read('v'), 'again');
    } finally {
      await daemon.stop();
    }
  });

  it('stop during back-off ends the reconnection', async () => {
    const daemon = await startDaemon(['--quiet']);
    const c = client({ path: daemon.socket, reconnect: { minDelay: 20, maxDelay: 20 } });
    await c.start();
    await daemon.stop('SIGKILL');
    const reconnecting = nextEvent(c, 'reconnecting');
    await rejectsWith(c.read('v'), 'ERR_TARVEX_LOST');
    await reconnecting;
    const start = c.start(); // waits for the reconnection
    await c.stop();
    await rejectsWith(start, 'ERR_TARVEX_STOPPED');
    const after = record(c, ['reconnecting', 'connect']);
    await sleep(100);
    assert.deepEqual(after, []);
  });
});

describe('TarvexClient resources', () => {
  const count = (dir) => require('fs').readdirSync(dir).length;
  it('gives back every thread and descriptor: after stop, and after lost connections', async () => {
    const daemon = await startSimulator();
    try {
      const warm = client({ path: daemon.path });
      await warm.start();
      await warm.stop();
      const before = { threads: count('/proc/self/task'), fds: count('/proc/self/fd') };
      for (let i = 0; i < 50; i++) {
        const c = new TarvexClient({ path: daemon.path });
        await c.start();
        await c.write('cycle', String(i));
        await c.stop();
      }
      const survivor = client({ path: daemon.path, reconnect: { minDelay: 1, maxDelay: 1 } });
      await survivor.start();
      for (let i = 0; i < 10; i++) {
        await daemon.dropAll();
        const back = nextEvent(survivor, 'connect');
        await rejectsWith(survivor.read('cycle'), 'ERR_TARVEX_LOST');
        await back;
      }
      await survivor.stop();
      await until(() => count('/proc/self/task') <= before.threads, `threads back to ${before.threads}`);
      await until(() => count('/proc/self/fd') <= before.fds, `descriptors back to ${before.fds}`);
    } finally {
      await daemon.stop();
    }
  });
});

describe('TarvexClient.watch', () => {
  it('yields the first values, then each change, and goes on across a lost connection', async () => {
    const daemon = await startSimulator();
    try {
      const c = client({ path: daemon.path, reconnect: { minDelay: 10, maxDelay: 10 } });
      const writer = client({ path: daemon.path });
      await Promise.all([c.start(), writer.start()]);
      await writer.write('a', '1');
      await writer.write('b', 'x');
      const seen = [];
      const steps = [
        () => writer.write('a', '2'),
        async () => {
          await daemon.dropAll();
          const fresh = client({ path: daemon.path });
          await fresh.start();
          await fresh.write('b', 'y');
        },
        () => writer.write('a', '2'), // no change: nothing to yield
      ];
      for await (const change of c.watch(['a', 'b', 'missing', 'a'], { interval: 20 })) {
        seen.push(change);
        if (seen.length === 2 || seen.length === 3) await steps.shift()();
        if (seen.length === 4) break;
      }
      assert.deepEqual(seen, [
        { name: 'a', value: '1', previous: undefined },
        { name: 'b', value: 'x', previous: undefined },
        { name: 'a', value: '2', previous: '1' },
        { name: 'b', value: 'y', previous: 'x' },
      ]);
    } finally {
      await daemon.stop();
    }
  });

  it('with errors: true, yields a refused name once, and its next value again', async () => {
    const daemon = await startSimulator();
    try {
      const c = client({ path: daemon.path });
      const writer = client({ path: daemon.path });
      await Promise.all([c.start(), writer.start()]);
      await writer.write('long', 'short');
      const seen = [];
      const steps = [
        () => writer.write('long', 'x'.repeat(60)), // more than a read can hold: refused from now on
        () => writer.write('long', 'short'), // the same value as before it was refused
      ];
      for await (const item of c.watch(['long', 'never written'], { interval: 10, errors: true })) {
        seen.push(item.error ? { name: item.name, code: item.error.code, status: item.error.status } : item);
        if (seen.length === 4) break;
        if (seen.length === 2 || seen.length === 3) await steps.shift()();
      }
      assert.deepEqual(seen, [
        { name: 'long', value: 'short', previous: undefined },
        { name: 'never written', code: 'ERR_TARVEX_FAILED', status: -2 }, // once, though refused every round
        { name: 'long', code: 'ERR_TARVEX_FAILED', status: -7 },
        { name: 'long', value: 'short', previous: undefined },
      ]);
    } finally {
      await daemon.stop();
    }
  });

  it('ends when the client stops, and refuses wrong arguments', async () => {
    const daemon = await startSimulator();
    try {
      const c = client({ path: daemon.path });
      await c.start();
      await c.write('a', '1');
      const watch = c.watch(['a'], { interval: 10 });
      assert.deepEqual((await watch.next()).value, { name: 'a', value: '1', previous: undefined });
      const next = watch.next();
      await c.stop();
      assert.deepEqual(await next, { value: undefined, done: true });
      assert.equal((await c.watch(['a']).next()).done, true); // a stopped client watches nothing
      for (const [names, options] of [['a'], [[]], [[1]], [['a\0']], [['a'], { interval: 0 }], [['a'], null], [['a'], { errors: 1 }]]) {
        await assert.rejects(c.watch(names, options).next(), { code: 'ERR_TARVEX_ARGS', name: 'TypeError' });
      }
      // A watch begins at its first next(): one made while stopped runs once the client starts again,
      // and the next stop() ends it too.
      const later = c.watch(['a'], { interval: 10 });
      await c.start();
      assert.deepEqual((await later.next()).value, { name: 'a', value: '1', previous: undefined });
      const pending = later.next();
      await c.stop();
      assert.deepEqual(await pending, { value: undefined, done: true });
    } finally {
      await daemon.stop();
    }
  });
});
