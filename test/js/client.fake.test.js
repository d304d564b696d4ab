'use strict';
// TarvexClient against the scripted library, where the exact calls matter:
// which thread makes them, in which order, one at a time, and when a stuck
// call's handle is closed.
const { describe, it, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('crypto');
const fs = require('fs');
const util = require('util');
const path = require('path');
const fake = require('./support/client_fake');
const { until, nextEvent, record, sleep, scaled } = require('./support/wait');

const { TarvexClient, dir } = fake.loadClientWithFake();
const release = path.join(dir, 'release');

const clients = [];
function client(options) {
  const c = new TarvexClient({ path: '/run/fake.uds', ...options });
  clients.push(c);
  return c;
}

// Each client's calls never overlap: every begin is followed by its end.
function assertOneAtATime(trace) {
  const open = new Map();
  for (const t of trace) {
    const key = t.thread;
    if (t.what === 'begin') {
      assert.equal(open.get(key), undefined, `thread ${key} began ${t.op} while in ${open.get(key)}`);
      open.set(key, t.op);
    } else {
      assert.equal(open.get(key), t.op, `thread ${key} ended ${t.op}`);
      open.delete(key);
    }
  }
}

describe('library calls made by TarvexClient', () => {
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

  it('with one connection, makes the calls in order, one at a time, on one thread that is not the JavaScript thread', async () => {
    const c = client({ connections: 1 });
    await c.start();
    await Promise.all([
      c.write('a', '1'), c.read('a'), c.write('b', '2'), c.readMany(['b', 'a']), c.write('a', '3'),
    ]);
    await c.stop();
    assert.deepEqual(fake.calls().map((x) => [x.op, x.name, x.value]), [
      ['open', undefined, undefined], ['write', 'a', '1'], ['read', 'a', undefined], ['write', 'b', '2'],
      ['read', 'b', undefined], ['read', 'a', undefined], ['write', 'a', '3'], ['close', undefined, undefined],
    ]);
    assert.ok(fake.calls().filter((x) => x.op === 'read').every((x) => x.size === 50));
    const trace = fake.trace();
    assertOneAtATime(trace);
    const threads = new Set(trace.map((t) => t.thread));
    assert.equal(threads.size, 1);
    assert.ok(!threads.has(process.pid), 'a call ran on the JavaScript thread');
  });

  it('runs different clients on different threads, so one stuck client holds up no other', async () => {
    const stuck = client({ timeout: 10000 });
    const free = client();
    await Promise.all([stuck.start(), free.start()]);
    fake.script({ FAKE_IPC_BLOCK_ON: 'stuck', FAKE_IPC_RELEASE: release });
    let settled = false;
    const blocked = stuck.read('stuck').finally(() => { settled = true; });
    await until(() => fake.trace().some((t) => t.what === 'begin' && t.op === 'read'), 'the stuck read began');
    await free.write('x', '1');
    assert.equal(await free.read('x'), '1');
    assert.equal(settled, false);
    fs.writeFileSync(release, '');
    await assert.rejects(blocked, { code: 'ERR_TARVEX_FAILED' }); // the fake holds no "stuck"
    const threads = new Set(fake.trace().map((t) => t.thread));
    assert.equal(threads.size, 2);
  });

  it('leaves libuv\'s thread pool free while more clients are stuck than it has threads', async () => {
    const stuck = Array.from({ length: 8 }, () => client({ timeout: 20000 }));
    await Promise.all(stuck.map((c) => c.start()));
    fake.script({ FAKE_IPC_BLOCK_ON: 'stuck', FAKE_IPC_RELEASE: release });
    const reads = stuck.map((c) => c.read('stuck').catch((e) => e.code));
    await until(() => fake.trace().filter((t) => t.what === 'begin' && t.op === 'read').length === 8, 'all eight stuck');
    // Both run on the pool (4 threads by default): they would wait for the release.
    const onPool = Promise.all([
      util.promisify(crypto.pbkdf2)('secret', 'salt', 1000, 32, 'sha256'),
      fs.promises.readFile(__filename, 'utf8'),
    ]);
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(resolve, scaled(10000), 'pool starved'); });
    assert.notEqual(await Promise.race([onPool, late]), 'pool starved');
    clearTimeout(timer);
    fs.writeFileSync(release, '');
    assert.deepEqual(await Promise.all(reads), Array(8).fill('ERR_TARVEX_FAILED'));
  });

  it('closes a stuck handle once, only after its call has returned, and carries on with a fresh one', async () => {
    const c = client({ timeout: 200, reconnect: { minDelay: 1, maxDelay: 1 } });
    await c.start();
    fake.script({ FAKE_IPC_BLOCK_ON: 'stuck', FAKE_IPC_RELEASE: release });
    const connected = nextEvent(c, 'connect');
    await assert.rejects(c.read('stuck'), { code: 'ERR_TARVEX_TIMEOUT' });
    await connected;
    await c.write('after', 'yes');
    assert.equal(await c.read('after'), 'yes');
    const opened = fake.trace().filter((t) => t.what === 'end' && t.op === 'open').map((t) => t.client);
    assert.equal(opened.length, 2);
    const [first, second] = opened;
    const closesOf = (id) => fake.trace().filter((t) => t.op === 'close' && t.client === id && t.what === 'begin');
    assert.equal(closesOf(first).length, 0, 'closed while its call was still running');
    fs.writeFileSync(release, '');
    await until(() => closesOf(first).length === 1, 'the stuck handle closed');
    const trace = fake.trace();
    const endOfStuck = trace.findIndex((t) => t.what === 'end' && t.op === 'read' && t.client === first);
    const close = trace.findIndex((t) => t.what === 'begin' && t.op === 'close' && t.client === first);
    assert.ok(endOfStuck >= 0 && endOfStuck < close);
    assertOneAtATime(trace);
    await c.stop();
    assert.equal(closesOf(first).length, 1);
    assert.equal(closesOf(second).length, 1);
  });

  it('times out an open that never returns, and closes what it opened once it does', async () => {
    fake.script({ FAKE_IPC_BLOCK_ON: '/run/stuck.uds', FAKE_IPC_RELEASE: release });
    const c = client({ path: '/run/stuck.uds', timeout: 100, reconnect: false });
    const seen = record(c, ['lost', 'reconnecting']);
    await assert.rejects(c.start(), { code: 'ERR_TARVEX_TIMEOUT' });
    assert.deepEqual(seen, []); // nothing was connected, so nothing was lost
    assert.equal(c.isConnected(), false);
    fs.writeFileSync(release, '');
    await until(() => fake.trace().some((t) => t.what === 'end' && t.op === 'close'), 'the late handle closed');
    assert.deepEqual(fake.trace().map((t) => `${t.what} ${t.op}`), ['begin open', 'end open', 'begin close', 'end close']);
  });

  it('without tries to spare, start() refuses to open while two opens are stuck, and opens once one returns', async () => {
    for (const reconnect of [false, { retries: 0 }]) {
      const what = JSON.stringify(reconnect);
      fs.rmSync(release, { force: true });
      fake.clear();
      fake.script({ FAKE_IPC_BLOCK_ON: '/run/stuck.uds', FAKE_IPC_RELEASE: release });
      const c = client({ path: '/run/stuck.uds', timeout: 300, reconnect });
      await assert.rejects(c.start(), { code: 'ERR_TARVEX_TIMEOUT' }, what);
      await assert.rejects(c.start(), { code: 'ERR_TARVEX_TIMEOUT' }, what);
      for (let i = 0; i < 5; i++) await assert.rejects(c.start(), { code: 'ERR_TARVEX_STUCK', stuck: 2 }, what);
      assert.equal(fake.trace().filter((t) => t.what === 'begin' && t.op === 'open').length, 2, what);
      fs.writeFileSync(release, '');
      await until(() => fake.trace().filter((t) => t.what === 'end' && t.op === 'close').length === 2, 'both closed');
      // The library is done with the handles a moment before the client hears
      // of it; until then start() still holds back, as it should.
      const deadline = Date.now() + scaled(10000);
      for (;;) {
        try {
          await c.start();
          break;
        } catch (error) {
          if (error.code !== 'ERR_TARVEX_STUCK' || Date.now() > deadline) throw error;
          await sleep(5);
        }
      }
      assert.equal(c.isConnected(), true, what);
    }
  });

  it('stop() rejects a stuck call at once and leaves its handle to the thread', async () => {
    const c = client({ timeout: 150 });
    await c.start();
    fake.script({ FAKE_IPC_BLOCK_ON: 'stuck', FAKE_IPC_RELEASE: release });
    const stuck = c.read('stuck');
    await until(() => fake.trace().some((t) => t.what === 'begin' && t.op === 'read'), 'the read began');
    await Promise.all([assert.rejects(stuck, { code: 'ERR_TARVEX_STOPPED' }), c.stop()]);
    assert.equal(fake.calls().filter((x) => x.op === 'close').length, 0);
    fs.writeFileSync(release, '');
    await until(() => fake.calls().filter((x) => x.op === 'close').length === 1, 'closed after the call');
  });

  it('maps the library statuses to codes', async () => {
    const c = client({ reconnect: false });
    await c.start();
    for (const status of ['-2', '-7', '1', '0x7fffffff']) {
      fake.script({ FAKE_IPC_STATUS: status });
      await assert.rejects(c.read('v'), { code: 'ERR_TARVEX_FAILED', status: Number(status), message: "Couldn't read v" });
      await assert.rejects(c.write('v', '1'), { code: 'ERR_TARVEX_FAILED', status: Number(status), message: "Couldn't write 1 to v" });
    }
    // A buffer without its NUL is the addon's finding, not a status the
    // library returned: no status is made up for it.
    fake.script({ FAKE_IPC_NO_NUL: '1' });
    await assert.rejects(c.read('v'), (e) => e.code === 'ERR_TARVEX_FAILED' && e.message === "Couldn't read v" && !('status' in e));
    assert.equal(c.isConnected(), true);
    fake.script({ FAKE_IPC_LOSE: '1' });
    const seen = record(c, ['lost']);
    await assert.rejects(c.read('v'), { code: 'ERR_TARVEX_LOST' });
    assert.equal(seen.length, 1);
    assert.equal(c.isConnected(), false);
    fake.script();
    await until(() => fake.calls().some((x) => x.op === 'close'), 'the lost handle closed');
    fake.script({ FAKE_IPC_OPEN_FAIL: '1' });
    await assert.rejects(c.start(), { code: 'ERR_TARVEX_OPEN' });
  });

  it('after a loss tries to reopen as often as retries says, and zero means never', async () => {
    const cases = [
      { reconnect: false, tries: 0 },
      { reconnect: { retries: 0 }, tries: 0 },
      { reconnect: { retries: 1 }, tries: 1 },
      { reconnect: { retries: 3 }, tries: 3 },
    ];
    for (const { reconnect, tries } of cases) {
      const what = JSON.stringify(reconnect);
      fake.script({ FAKE_IPC_RELEASE: release });
      const c = client({ reconnect: reconnect && { minDelay: 0, maxDelay: 0, ...reconnect } });
      await c.start();
      const seen = record(c, ['lost', 'reconnecting', 'error', 'connect']);
      fake.clear();
      fake.script({ FAKE_IPC_LOSE: '1', FAKE_IPC_OPEN_FAIL: '1', FAKE_IPC_RELEASE: release });
      const failed = tries > 0 ? nextEvent(c, 'error') : null;
      await assert.rejects(c.read('v'), { code: 'ERR_TARVEX_LOST' });
      // The first try would be announced by now: 'reconnecting' goes with 'lost'.
      if (tries === 0) assert.deepEqual(seen.map(([name]) => name), ['lost'], what);
      else assert.equal((await failed).code, 'ERR_TARVEX_OPEN', what);
      assert.deepEqual(seen.map(([name]) => name),
        ['lost', ...Array(tries).fill('reconnecting'), ...(tries > 0 ? ['error'] : [])], what);
      assert.equal(c.isConnected(), false);
      // Idle, not reconnecting: start() opens afresh, with as many tries again.
      await assert.rejects(c.start(), { code: 'ERR_TARVEX_OPEN' }, what);
      assert.equal(fake.calls().filter((x) => x.op === 'open').length, tries + 1 + tries, what);
    }
  });

  it('checks every argument in full before any call: ERR_TARVEX_ARGS naming the option or index', async () => {
    const c = client();
    await c.start();
    fake.clear();
    const boom = () => {
      throw new Error('boom');
    };
    const getterAt = (names, i) => Object.defineProperty([...names], i, { get: boom });
    const revoked = Proxy.revocable([], {});
    revoked.revoke();
    // [what, call returning a promise, what the message must name]
    const cases = [
      ['read()', () => c.read(), /read\(\) takes a name and options, not 0 arguments/],
      ['read(a, {}, 1)', () => c.read('a', {}, 1), /read\(\) takes a name and options, not 3 arguments/],
      ['read(a, 1)', () => c.read('a', 1), /options must be an object/],
      ['read signal not a signal', () => c.read('a', { signal: {} }), /options\.signal must be an AbortSignal/],
      ['read unknown option', () => c.read('a', { timeout: 5 }), /options\.timeout is not an option/],
      ['write(a)', () => c.write('a'), /write\(\) takes a name, a value and options, not 1 argument/],
      ['write signal null', () => c.write('a', 'b', { signal: null }), /options\.signal must be an AbortSignal/],
      ['read(1)', () => c.read(1), /name must be/],
      ['write(a, 1)', () => c.write('a', 1), /value must be/],
      ['write(1, a)', () => c.write(1, 'a'), /name must be/],
      ['start(x)', () => c.start('x'), /options must be an object/],
      ['start({}, x)', () => c.start({}, 'x'), /start\(\) takes options, not 2 arguments/],
      ['start signal string', () => c.start({ signal: 'now' }), /options\.signal must be an AbortSignal/],
      ['readMany(a, b)', () => c.readMany(['a'], ['b']), /options must be an object/],
      ['readMany(a, {}, b)', () => c.readMany(['a'], {}, 'b'), /readMany\(\) takes names and options, not 3 arguments/],
      ['watch signal 1', () => c.watch(['a'], { signal: 1 }).next(), /options\.signal must be an AbortSignal/],
      ['readMany(string)', () => c.readMany('speed'), /names must be an array/],
      ['readMany hole first', () => c.readMany([, 'speed']), /names\[0\] is missing/], // eslint-disable-line no-sparse-arrays
      ['readMany hole between', () => c.readMany(['a', , 'b']), /names\[1\] is missing/], // eslint-disable-line no-sparse-arrays
      ['readMany number', () => c.readMany(['a', 'b', 3]), /names\[2\] must be a string/],
      ['readMany NUL', () => c.readMany(['a', 'b\0']), /names\[1\] must be a string without NUL/],
      ['readMany throwing getter', () => c.readMany(getterAt(['a', 'b'], 1)), /names\[1\] cannot be read/],
      ['readMany revoked proxy', () => c.readMany(revoked.proxy), /names cannot be read/],
      ['watch hole', () => c.watch([, 'speed']).next(), /names\[0\] is missing/], // eslint-disable-line no-sparse-arrays
      ['watch throwing getter', () => c.watch(getterAt(['a'], 0)).next(), /names\[0\] cannot be read/],
      ['watch []', () => c.watch([]).next(), /names must not be empty/],
      ['watch unknown option', () => c.watch(['a'], { intervall: 5 }).next(), /options\.intervall is not an option/],
      ['watch interval getter', () => c.watch(['a'], { get interval() { return boom(); } }).next(), /options\.interval cannot be read/],
      ['watch interval 0', () => c.watch(['a'], { interval: 0 }).next(), /options\.interval must be/],
      ['watch errors 1', () => c.watch(['a'], { errors: 1 }).next(), /options\.errors must be a boolean/],
      ['watch options null', () => c.watch(['a'], null).next(), /options must be an object/],
      ['watch 3 arguments', () => c.watch(['a'], {}, 1).next(), /watch\(\) takes names and options, not 3/],
    ];
    for (const [what, call, names] of cases) {
      let result;
      assert.doesNotThrow(() => { result = call(); }, what);
      await assert.rejects(result, (e) => {
        assert.ok(e instanceof TypeError, what);
        assert.equal(e.code, 'ERR_TARVEX_ARGS', what);
        assert.match(e.message, /^Wrong Arguments passed: /, what);
        assert.match(e.message, names, what);
        return true;
      }, what);
    }
    assert.deepEqual(fake.calls(), [], 'no call reached the library');
    // Values a caller may hand on from a message or a JSON payload: none is
    // taken as text, none makes a TypeError without a code.
    const odd = [
      ['undefined', undefined], ['null', null], ['a number', 42], ['a bigint', 1n], ['a symbol', Symbol('s')],
      ['toJSON() giving undefined', { toJSON: () => undefined }], ['toString() giving text', { toString: () => 'x' }],
      ['a String object', new String('s')], ['an array of a string', ['a']], ['a function', () => 'x'],
      ['a proxy that throws', new Proxy({}, { get: boom, has: boom, ownKeys: boom, getPrototypeOf: boom })],
      ['an object without prototype', Object.create(null)],
    ];
    for (const [what, value] of odd) {
      const calls = [() => c.write('n', value), () => c.write(value, 'x'), () => c.read(value), () => c.readMany([value])];
      for (const call of calls) {
        await assert.rejects(call(), (e) => e instanceof TypeError && e.code === 'ERR_TARVEX_ARGS', `${what}: ${call}`);
      }
    }
    assert.deepEqual(fake.calls(), [], 'no odd value reached the library');
    const wrongOptions = [
      [{ timout: 100 }, /options\.timout is not an option/],
      [{ path: '/run/fake.uds', reconnect: { retry: 0 } }, /options\.reconnect\.retry is not an option/],
      [{ get timeout() { return boom(); } }, /options\.timeout cannot be read/],
      [{ reconnect: { get retries() { return boom(); } } }, /options\.reconnect\.retries cannot be read/],
      [new Proxy({}, { ownKeys: boom }), /options cannot be read/],
      [null, /options must be an object/],
      [{ timeout: 0 }, /options\.timeout must be/],
      [{ path: 'a\0b' }, /options\.path must be/],
      [{ reconnect: 'yes' }, /options\.reconnect must be/],
      [{ reconnect: { minDelay: 10, maxDelay: 5 } }, /options\.reconnect\.minDelay must not be above maxDelay/],
      [{ reconnect: { maxDelay: -1 } }, /options\.reconnect\.maxDelay must be/],
      [{ reconnect: { retries: 0.5 } }, /options\.reconnect\.retries must be/],
      [{ reconnect: { jitter: 1.5 } }, /options\.reconnect\.jitter must be a number from 0 to 1/],
      [{ reconnect: { jitter: NaN } }, /options\.reconnect\.jitter must be/],
      [{ reconnect: { strategy: 100 } }, /options\.reconnect\.strategy must be a function/],
      ...[0, 17, 1.5, -1, NaN, Infinity, '4', null].map((n) =>
        [{ connections: n }, /options\.connections must be a whole number from 1 to 16/]),
      ...[1, 'yes', null].map((v) => [{ lowLatency: v }, /options\.lowLatency must be true or false/]),
    ];
    for (const [options, names] of wrongOptions) {
      assert.throws(() => new TarvexClient(options), (e) =>
        e instanceof TypeError && e.code === 'ERR_TARVEX_ARGS' && names.test(e.message), String(names));
    }
    assert.deepEqual(fake.calls(), []);
    // What was checked is what is sent: the names are read once.
    let reads = 0;
    const counted = Object.defineProperty(['a'], 0, { get: () => (reads++ === 0 ? 'a' : '\0') });
    fake.clear();
    await c.write('a', '1');
    assert.deepEqual(await c.readMany(counted), { a: '1' });
    assert.equal(reads, 1);
  });

  it('makes no call for refused arguments, and passes strings as UTF-8', async () => {
    const c = client();
    await c.start();
    fake.clear();
    for (const call of [() => c.read('a\0b'), () => c.write('a', 'b\0'), () => c.readMany(['ok', '\0'])]) {
      await assert.rejects(call(), { code: 'ERR_TARVEX_ARGS' });
    }
    assert.deepEqual(fake.calls(), []);
    await c.write('Größe', 'naïve');
    const [write] = fake.calls();
    assert.deepEqual([write.op, write.name, write.value], ['write', 'Größe', 'naïve']);
  });
});
