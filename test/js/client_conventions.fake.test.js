'use strict';
// TarvexClient's Node conventions against the scripted library: AbortSignal,
// await using, reconnect.strategy and jitter, tracing channels, NODE_DEBUG
// and util.inspect.
const { describe, it, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const { getEventListeners } = require('events');
const dc = require('diagnostics_channel');
const fs = require('fs');
const path = require('path');
const util = require('util');
const fake = require('./support/client_fake');
const { until, nextEvent, record } = require('./support/wait');
const { nodeCommand } = require('./support/paths');
const { backoff, clientOptions } = require('../../lib/client/options');
const { tracingChannels } = require('../../lib/client/trace');

const { TarvexClient, dir } = fake.loadClientWithFake();
const release = path.join(dir, 'release');

const clients = [];
function client(options) {
  const c = new TarvexClient({ path: '/run/fake.uds', ...options });
  clients.push(c);
  return c;
}

const isAbort = (reason) => (error) => {
  assert.equal(error.name, 'AbortError');
  assert.equal(error.code, 'ABORT_ERR');
  assert.equal(error.cause, reason);
  return true;
};
const began = (op) => fake.trace().filter((t) => t.what === 'begin' && t.op === op).length;

// In each describe: Node 18.11 runs no hooks at the top of a file.
function freshFake() {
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
}

describe('AbortSignal', () => {
  freshFake();
  it('an aborted signal rejects every call at once, and nothing reaches the library', async () => {
    const c = client();
    await c.start();
    fake.clear();
    const reason = new Error('not any more');
    const signal = AbortSignal.abort(reason);
    const calls = [
      ['read', () => c.read('a', { signal })],
      ['write', () => c.write('a', '1', { signal })],
      ['readMany', () => c.readMany(['a', 'b'], { signal })],
      ['start', () => c.start({ signal })],
    ];
    for (const [what, call] of calls) await assert.rejects(call(), isAbort(reason), what);
    assert.deepEqual(fake.calls(), []);
    // An idle client too: start() does not begin to open.
    const idle = client();
    await assert.rejects(idle.start({ signal }), isAbort(reason));
    assert.deepEqual(fake.calls(), []);
    const watch = c.watch(['a'], { signal, interval: 1 });
    assert.deepEqual(await watch.next(), { value: undefined, done: true });
    assert.deepEqual(fake.calls(), []);
  });

  it('a queued call leaves the queue; the others go on', async () => {
    const c = client({ timeout: 10000 });
    await c.start();
    fake.script({ FAKE_IPC_BLOCK_ON: 'slow', FAKE_IPC_RELEASE: release });
    const ac = new AbortController();
    const slow = c.read('slow');
    const queued = c.write('queued', 'x', { signal: ac.signal });
    const after = c.write('after', 'y');
    await until(() => began('read') === 1, 'the slow read began');
    ac.abort();
    await assert.rejects(queued, isAbort(ac.signal.reason));
    fs.writeFileSync(release, '');
    await assert.rejects(slow, { code: 'ERR_TARVEX_FAILED' }); // the fake knows no "slow"
    await after;
    assert.equal(c.isConnected(), true);
    assert.deepEqual(fake.calls().filter((x) => x.op === 'write').map((x) => x.name), ['after']);
  });

  it('a call in the library rejects at once and counts as stuck, as a timed-out call does', async () => {
    // One connection, so that the read behind it shares its fate.
    const c = client({ timeout: 10000, reconnect: { minDelay: 1, maxDelay: 1 }, connections: 1 });
    await c.start();
    const seen = record(c, ['lost']);
    fake.script({ FAKE_IPC_BLOCK_ON: 'stuck', FAKE_IPC_RELEASE: release });
    const ac = new AbortController();
    const reason = new Error('too slow for me');
    const stuck = c.read('stuck', { signal: ac.signal });
    const behind = c.read('behind');
    await until(() => began('read') === 1, 'the read began');
    const reconnected = nextEvent(c, 'connect');
    ac.abort(reason);
    await assert.rejects(stuck, isAbort(reason));
    await assert.rejects(behind, { code: 'ERR_TARVEX_LOST' });
    assert.equal(seen[0][0], 'lost');
    assert.equal(seen[0][1].code, 'ERR_TARVEX_LOST');
    assert.equal(seen[0][1].cause.name, 'AbortError');
    await reconnected; // on a fresh connection, the stuck one left to its thread
    assert.equal(began('open'), 2);
    const closes = () => fake.trace().filter((t) => t.what === 'begin' && t.op === 'close').length;
    assert.equal(closes(), 0, 'closed while its call was still running');
    fs.writeFileSync(release, '');
    await until(() => closes() === 1, 'the stuck handle closed once its call returned');
  });

  it('aborted calls count toward the two stuck calls a client keeps', async () => {
    const c = client({ timeout: 10000, reconnect: { minDelay: 1, maxDelay: 1 } });
    await c.start();
    fake.script({ FAKE_IPC_BLOCK_ON: 'stuck', FAKE_IPC_RELEASE: release });
    for (let i = 1; i <= 2; i++) {
      const ac = new AbortController();
      const held = i === 2 ? nextEvent(c, 'error') : nextEvent(c, 'connect');
      const stuck = c.read('stuck', { signal: ac.signal });
      await until(() => began('read') === i, `read ${i} began`);
      ac.abort();
      await assert.rejects(stuck, { name: 'AbortError' });
      if (i === 2) assert.equal((await held).code, 'ERR_TARVEX_STUCK');
      else await held;
    }
    assert.equal(began('open'), 2, 'no third connection while two calls are stuck');
    const back = nextEvent(c, 'connect');
    fs.writeFileSync(release, '');
    await back;
    assert.equal(began('open'), 3);
  });

  it('readMany aborted while its reads run rejects with the AbortError alone', async () => {
    const c = client({ timeout: 10000, reconnect: { minDelay: 1, maxDelay: 1 } });
    await c.start();
    // The others answer, on connections of their own: only the abort rejects.
    await c.write('a', '1');
    await c.write('b', '2');
    fake.script({ FAKE_IPC_BLOCK_ON: 'stuck', FAKE_IPC_RELEASE: release });
    const ac = new AbortController();
    const many = c.readMany(['stuck', 'a', 'b'], { signal: ac.signal });
    await until(() => began('read') >= 1, 'the first read began');
    ac.abort();
    await assert.rejects(many, isAbort(ac.signal.reason));
  });

  it('start({ signal }) bounds the wait for a driver that is not there, and ends the tries', async () => {
    fake.script({ FAKE_IPC_OPEN_FAIL: '1' });
    const c = client({ reconnect: { minDelay: 1, maxDelay: 5 } });
    const ac = new AbortController();
    const started = c.start({ signal: ac.signal });
    await nextEvent(c, 'reconnecting');
    await nextEvent(c, 'reconnecting');
    ac.abort();
    // The cause is why it never connected, not the abort's reason.
    await assert.rejects(started, (error) => {
      assert.deepEqual([error.name, error.code, error.cause.code, error.cause.cause.kind], ['AbortError', 'ABORT_ERR', 'ERR_TARVEX_OPEN', 'missing']);
      return true;
    });
    const opens = fake.calls().filter((x) => x.op === 'open').length;
    assert.match(util.inspect(c), /state: 'idle'/);
    // No further try: a later start() begins afresh and succeeds.
    fake.script({});
    await c.start();
    assert.equal(fake.calls().filter((x) => x.op === 'open').length, opens + 1);
  });

  it('start({ signal }) aborted during an open that never returns leaves it stuck, and a later start opens afresh', async () => {
    fake.script({ FAKE_IPC_BLOCK_ON: '/run/stuck.uds', FAKE_IPC_RELEASE: release });
    const c = client({ path: '/run/stuck.uds', timeout: 10000 });
    const ac = new AbortController();
    const started = c.start({ signal: ac.signal });
    await until(() => began('open') === 1, 'the open began');
    ac.abort();
    await assert.rejects(started, isAbort(ac.signal.reason));
    fake.script({ FAKE_IPC_RELEASE: release });
    await c.start();
    assert.equal(c.isConnected(), true);
  });

  it('one of two start() calls aborted: the other still waits and connects', async () => {
    fake.script({ FAKE_IPC_OPEN_FAIL: '1' });
    const c = client({ reconnect: { minDelay: 1, maxDelay: 5 } });
    const ac = new AbortController();
    const aborted = c.start({ signal: ac.signal });
    const patient = c.start();
    await nextEvent(c, 'reconnecting');
    ac.abort();
    await assert.rejects(aborted, { name: 'AbortError' });
    fake.script({});
    await patient;
    assert.equal(c.isConnected(), true);
  });

  it('an aborted watch ends: a pending next() settles done', async () => {
    const c = client();
    await c.start();
    await c.write('w', '1');
    const ac = new AbortController();
    const watch = c.watch(['w'], { interval: 5, signal: ac.signal });
    assert.deepEqual(await watch.next(), { value: { name: 'w', value: '1', previous: undefined }, done: false });
    const pending = watch.next(); // no change is coming
    ac.abort();
    assert.deepEqual(await pending, { value: undefined, done: true });
    assert.deepEqual(await watch.next(), { value: undefined, done: true });
  });

  it('removes its abort listeners once a call settles', async () => {
    const c = client();
    await c.start();
    const ac = new AbortController();
    const listeners = () => getEventListeners(ac.signal, 'abort').length;
    for (let i = 0; i < 50; i++) await c.write('a', String(i), { signal: ac.signal });
    await c.readMany(['a', 'a'], { signal: ac.signal });
    assert.equal(listeners(), 0);
  });

  it('one signal serves any number of calls at once: no leak warning, every call aborted, no listener left', async () => {
    const warnings = [];
    const onWarning = (w) => warnings.push(w);
    process.on('warning', onWarning);
    let signal;
    try {
      const c = client({ timeout: 10000, connections: 1 }); // so that the reads wait behind the slow one
      await c.start();
      const names = Array.from({ length: 12 }, (_, i) => `n${i}`);
      for (const name of names) await c.write(name, name);
      const ac = new AbortController();
      signal = ac.signal;
      const listeners = () => getEventListeners(signal, 'abort').length;
      // Answered: readMany of 12 names, 12 reads, 12 watches, all on one signal.
      assert.equal(Object.keys(await c.readMany(names, { signal })).length, 12);
      assert.deepEqual(await Promise.all(names.map((n) => c.read(n, { signal }))), names);
      const watches = names.map((n) => c.watch([n], { signal, interval: 5 }));
      await Promise.all(watches.map((w) => w.next()));
      assert.ok(listeners() <= 1, `listeners: ${listeners()}`);
      // Aborted: 12 reads held behind a slow one, and the watches.
      fake.script({ FAKE_IPC_BLOCK_ON: 'slow', FAKE_IPC_RELEASE: release });
      const before = began('read');
      const slow = c.read('slow');
      await until(() => began('read') > before, 'the slow read began');
      const held = names.map((n) => c.read(n, { signal }));
      const pendingWatches = watches.map((w) => w.next());
      ac.abort();
      const outcomes = await Promise.allSettled(held);
      assert.ok(outcomes.every((o) => o.status === 'rejected' && o.reason.name === 'AbortError'), util.inspect(outcomes));
      assert.ok((await Promise.all(pendingWatches)).every((r) => r.done));
      fs.writeFileSync(release, '');
      await slow.catch(() => {});
      assert.equal(listeners(), 0);
      await new Promise((resolve) => setImmediate(resolve)); // warnings come a tick later
    } finally {
      process.off('warning', onWarning);
    }
    // Those about this signal: Node 18.11's own test runner may warn about its own.
    const ours = warnings.filter((w) => w.name !== 'MaxListenersExceededWarning' || w.target === signal);
    assert.deepEqual(ours.map((w) => `${w.name}: ${w.message}`), []);
  });
});

describe('status, close and the error codes', () => {
  freshFake();
  it('status follows the documented transitions, read-only, and close comes once stop() has released everything', async () => {
    const c = client({ reconnect: { minDelay: 20, maxDelay: 20, retries: 2, jitter: 0 } });
    const seen = [];
    const note = (what) => seen.push(`${what}:${c.status}`);
    for (const event of ['connect', 'lost', 'reconnecting', 'error', 'close']) c.on(event, () => note(event));
    note('new');
    const started = c.start();
    note('start()');
    await started;
    fake.script({ FAKE_IPC_LOSE: '1' });
    await assert.rejects(c.read('a'), { code: 'ERR_TARVEX_LOST' });
    note('read lost');
    fake.script({ FAKE_IPC_OPEN_FAIL: '1' });
    await until(() => c.status === 'idle', 'the tries ran out');
    note('tries ran out');
    fake.script({});
    await c.start();
    const stopped = c.stop();
    note('stop()');
    const again = c.stop(); // while closing: the same stop
    await Promise.all([stopped, again]);
    note('stopped');
    await c.stop(); // closed: nothing to release, no second close
    assert.throws(() => { c.status = 'connected'; }, TypeError);
    assert.equal(c.status, 'closed');
    // start() while closing: no close for that stop, since the client is not closed.
    await c.start();
    const closing = c.stop();
    const restarted = c.start();
    await closing;
    await restarted;
    note('restarted while closing');
    assert.deepEqual(seen, [
      'new:idle', 'start():connecting', 'connect:connected',
      'lost:reconnecting', 'reconnecting:reconnecting', 'read lost:reconnecting',
      'reconnecting:reconnecting', 'error:idle', 'tries ran out:idle',
      'connect:connected', 'stop():closing', 'close:closed', 'stopped:closed',
      'connect:connected', 'connect:connected', 'restarted while closing:connected', // no close for that stop
    ]);
  });

  it('exports each error code as a constant, frozen, and every rejection carries one of them', async () => {
    const { errorCodes } = require('../../lib');
    assert.ok(Object.isFrozen(errorCodes));
    for (const [key, value] of Object.entries(errorCodes)) assert.equal(key, value);
    const c = client({ reconnect: false });
    const codes = [];
    const collect = (p) => p.catch((e) => codes.push(e.code));
    await collect(c.read('a'));
    await collect(c.read(1));
    await c.start();
    fake.script({ FAKE_IPC_STATUS: '-2' });
    await collect(c.read('a'));
    fake.script({ FAKE_IPC_LOSE: '1' });
    await collect(c.read('a'));
    fake.script({ FAKE_IPC_OPEN_FAIL: '1' });
    const waiting = client({ reconnect: { minDelay: 1000, maxDelay: 1000 } });
    const start = collect(waiting.start());
    await waiting.stop();
    await start;
    await collect(c.start());
    assert.deepEqual(codes, [errorCodes.ERR_TARVEX_NOT_CONNECTED, errorCodes.ERR_TARVEX_ARGS, errorCodes.ERR_TARVEX_FAILED,
      errorCodes.ERR_TARVEX_LOST, errorCodes.ERR_TARVEX_STOPPED, errorCodes.ERR_TARVEX_OPEN]);
  });
});

describe('await using', () => {
  freshFake();
  it('Symbol.asyncDispose is stop()', { skip: typeof Symbol.asyncDispose !== 'symbol' }, async () => {
    const c = client();
    await c.start();
    fake.script({ FAKE_IPC_BLOCK_ON: 'slow', FAKE_IPC_RELEASE: release });
    const pending = assert.rejects(c.read('slow'), { code: 'ERR_TARVEX_STOPPED' });
    const disposed = c[Symbol.asyncDispose]();
    assert.ok(disposed instanceof Promise);
    await pending;
    fs.writeFileSync(release, '');
    await disposed;
    assert.equal(c.isConnected(), false);
    await assert.rejects(c.read('a'), { code: 'ERR_TARVEX_NOT_CONNECTED' });
  });
});

describe('reconnect.strategy and jitter', () => {
  freshFake();
  it('the strategy picks each delay from the attempt and the last error, and false gives up with that error', async () => {
    fake.script({ FAKE_IPC_OPEN_FAIL: '1' });
    const asked = [];
    const strategy = (attempt, lastError) => {
      asked.push([attempt, lastError.code]);
      return attempt < 3 ? attempt : false;
    };
    const c = client({ reconnect: { strategy } });
    const tries = record(c, ['reconnecting']);
    await assert.rejects(c.start(), { code: 'ERR_TARVEX_OPEN' });
    assert.deepEqual(asked, [[1, 'ERR_TARVEX_OPEN'], [2, 'ERR_TARVEX_OPEN'], [3, 'ERR_TARVEX_OPEN']]);
    assert.deepEqual(tries.map(([, { attempt, delay }]) => ({ attempt, delay })), [{ attempt: 1, delay: 1 }, { attempt: 2, delay: 2 }]);
    assert.equal(fake.calls().filter((x) => x.op === 'open').length, 3);
  });

  it('a strategy that answers nonsense or throws ends the tries with a clear reason', async () => {
    fake.script({ FAKE_IPC_OPEN_FAIL: '1' });
    const boom = new Error('strategy broke');
    const cases = [
      [() => '100', /strategy returned "100"; it must return a number of ms from 0 to 2147483647, or false/],
      [() => -1, /strategy returned -1/],
      [() => NaN, /strategy returned NaN/],
      [() => true, /strategy returned true/],
      [() => undefined, /strategy returned undefined/],
    ];
    for (const [strategy, message] of cases) {
      const c = client({ reconnect: { strategy } });
      await assert.rejects(c.start(), (e) => e.code === 'ERR_TARVEX_ARGS' && message.test(e.message), String(message));
    }
    const c = client({ reconnect: { strategy: () => { throw boom; } } });
    await assert.rejects(c.start(), (e) => e === boom);
    // In the background, after a loss, the reason is an 'error' event.
    fake.script({});
    const bg = client({ reconnect: { strategy: () => 'soon' } });
    await bg.start();
    const error = nextEvent(bg, 'error');
    fake.script({ FAKE_IPC_LOSE: '1' });
    await assert.rejects(bg.read('a'), { code: 'ERR_TARVEX_LOST' });
    assert.match((await error).message, /strategy returned "soon"/);
  });

  it('jitter shortens each back-off delay by at most its share, never lengthens it', () => {
    const reconnect = clientOptions({ reconnect: { minDelay: 100, maxDelay: 1000, jitter: 0.5 } }).reconnect;
    const exact = [100, 200, 400, 800, 1000, 1000];
    // The extremes of the random draw and one between.
    for (const [r, factor] of [[0, 1], [0.5, 0.75], [0.999999, 0.5]]) {
      exact.forEach((base, i) => {
        assert.equal(backoff(reconnect, i + 1, () => r), Math.round(base * (1 - 0.5 * r)), `r ${r} attempt ${i + 1}`);
        assert.ok(backoff(reconnect, i + 1, () => r) >= Math.floor(base * factor) - 1);
      });
    }
    assert.equal(clientOptions({}).reconnect.jitter, 0.2, 'on by default');
    const none = clientOptions({ reconnect: { minDelay: 100, jitter: 0 } }).reconnect;
    assert.equal(backoff(none, 2, () => { throw new Error('not drawn'); }), 200);
  });

  it('with the default jitter, the delays a client reports stay within the bounds', async () => {
    fake.script({ FAKE_IPC_OPEN_FAIL: '1' });
    const c = client({ reconnect: { minDelay: 4, maxDelay: 16, retries: 4 } });
    const tries = record(c, ['reconnecting']);
    await assert.rejects(c.start(), { code: 'ERR_TARVEX_OPEN' });
    const bases = [4, 8, 16, 16];
    tries.forEach(([, { attempt, delay }], i) => {
      assert.equal(attempt, i + 1);
      assert.ok(delay <= bases[i] && delay >= Math.round(bases[i] * 0.8), `${delay} for ${bases[i]}`);
    });
  });
});

// A tracing channel's subscription, by hand where Node has no tracingChannel().
function subscribe(name, handlers) {
  if (typeof dc.tracingChannel === 'function') {
    const tc = dc.tracingChannel(name);
    tc.subscribe(handlers);
    return () => tc.unsubscribe(handlers);
  }
  const each = Object.entries(handlers).map(([event, fn]) => [`tracing:${name}:${event}`, fn]);
  for (const [channel, fn] of each) dc.subscribe(channel, fn);
  return () => each.forEach(([channel, fn]) => dc.unsubscribe(channel, fn));
}

describe('tracing channels', () => {
  freshFake();
  it('publishes start, read and write with the name, the path and the outcome', async () => {
    const events = [];
    const handlers = (channel) => ({
      start: (ctx) => events.push([channel, 'start', { ...ctx }]),
      asyncEnd: (ctx) => events.push([channel, 'asyncEnd', { ...ctx }]),
      error: (ctx) => events.push([channel, 'error', ctx.error.code]),
    });
    const subscribed = ['tarvex:start', 'tarvex:read', 'tarvex:write'].map((name) => subscribe(name, handlers(name)));
    try {
      const c = client();
      await c.start();
      await c.write('a', '1');
      await c.read('a');
      fake.script({ FAKE_IPC_STATUS: '-3' });
      await assert.rejects(c.read('b'));
    } finally {
      for (const unsubscribe of subscribed) unsubscribe();
    }
    assert.deepEqual(events.map(([ch, e, x]) => [ch, e, typeof x === 'object' ? x.name : x]), [
      ['tarvex:start', 'start', undefined], ['tarvex:start', 'asyncEnd', undefined],
      ['tarvex:write', 'start', 'a'], ['tarvex:write', 'asyncEnd', 'a'],
      ['tarvex:read', 'start', 'a'], ['tarvex:read', 'asyncEnd', 'a'],
      ['tarvex:read', 'start', 'b'], ['tarvex:read', 'error', 'ERR_TARVEX_FAILED'], ['tarvex:read', 'asyncEnd', 'b'],
    ]);
    assert.deepEqual(events[0][2], { path: '/run/fake.uds' });
    assert.equal(events[5][2].result, '1');
    assert.equal(events[5][2].path, '/run/fake.uds');
  });

  it('publishes the calls refused before they reach the library, with the refusal as the error', async () => {
    const errors = [];
    const subscribed = ['tarvex:start', 'tarvex:read', 'tarvex:write'].map((name) =>
      subscribe(name, { error: (ctx) => errors.push([name, ctx.name, ctx.error.code ?? ctx.error.name]) }));
    const c = client();
    const aborted = { signal: AbortSignal.abort() };
    const cases = [
      [() => c.read('a'), [['tarvex:read', 'a', 'ERR_TARVEX_NOT_CONNECTED']]],
      [() => c.write('a', '1'), [['tarvex:write', 'a', 'ERR_TARVEX_NOT_CONNECTED']]],
      [() => c.readMany(['a', 'b']), [['tarvex:read', 'a', 'ERR_TARVEX_NOT_CONNECTED'], ['tarvex:read', 'b', 'ERR_TARVEX_NOT_CONNECTED']]],
      [() => c.read(1), [['tarvex:read', undefined, 'ERR_TARVEX_ARGS']]],
      [() => c.read('a\0b'), [['tarvex:read', 'a\0b', 'ERR_TARVEX_ARGS']]],
      [() => c.write('a'), [['tarvex:write', 'a', 'ERR_TARVEX_ARGS']]],
      [() => c.write('a', { toJSON: () => undefined }), [['tarvex:write', 'a', 'ERR_TARVEX_ARGS']]],
      [() => c.readMany('a'), [['tarvex:read', undefined, 'ERR_TARVEX_ARGS']]],
      [() => c.read('a', { sigal: 1 }), [['tarvex:read', 'a', 'ERR_TARVEX_ARGS']]],
      [() => c.start(1), [['tarvex:start', undefined, 'ERR_TARVEX_ARGS']]],
      [() => c.start(aborted), [['tarvex:start', undefined, 'ABORT_ERR']]],
      [() => c.read('a', aborted), [['tarvex:read', 'a', 'ABORT_ERR']]],
      [() => c.readMany(['a'], aborted), [['tarvex:read', 'a', 'ABORT_ERR']]],
    ];
    try {
      for (const [call, expected] of cases) {
        errors.length = 0;
        await assert.rejects(call());
        assert.deepEqual(errors, expected, call.toString());
      }
      await c.start();
      errors.length = 0;
      await assert.rejects(c.read('a', aborted));
      await assert.rejects(c.write(1, '1'));
      assert.deepEqual(errors, [['tarvex:read', 'a', 'ABORT_ERR'], ['tarvex:write', undefined, 'ERR_TARVEX_ARGS']]);
    } finally {
      for (const unsubscribe of subscribed) unsubscribe();
    }
  });

  it('without tracingChannel() (Node before 18.19), publishes the same channel names by hand', async () => {
    const byHand = { channel: dc.channel };
    const tc = tracingChannels('tarvex-test:read', byHand);
    assert.equal(tc.tracePromise, undefined);
    const seen = [];
    const names = ['start', 'end', 'asyncStart', 'asyncEnd', 'error'];
    const subs = names.map((event) => [`tracing:tarvex-test:read:${event}`, (ctx) => seen.push([event, ctx.result ?? ctx.error?.message])]);
    for (const [name, fn] of subs) dc.subscribe(name, fn);
    try {
      const { trace } = require('../../lib/client/trace');
      assert.equal(await trace(tc, () => Promise.resolve('v'), {}), 'v');
      await assert.rejects(trace(tc, () => Promise.reject(new Error('no')), {}), /no/);
    } finally {
      for (const [name, fn] of subs) dc.unsubscribe(name, fn);
    }
    assert.deepEqual(seen, [
      ['start', undefined], ['end', undefined], ['asyncStart', 'v'], ['asyncEnd', 'v'],
      ['start', undefined], ['end', undefined], ['error', 'no'], ['asyncStart', 'no'], ['asyncEnd', 'no'],
    ]);
  });
});

describe('NODE_DEBUG and util.inspect', () => {
  freshFake();
  it('NODE_DEBUG=tarvex tells of open, connect, loss, retry and close', () => {
    const program = `
      const { TarvexClient } = require(${JSON.stringify(path.join(__dirname, '..', '..', 'lib'))});
      (async () => {
        const c = new TarvexClient({ path: '/run/fake.uds', reconnect: { minDelay: 1, maxDelay: 1, jitter: 0 } });
        await c.start();
        process.env.FAKE_IPC_LOSE = '1';
        const again = new Promise((resolve) => c.once('reconnecting', resolve));
        await c.read('a').catch(() => {});
        await again;
        delete process.env.FAKE_IPC_LOSE;
        await c.stop();
      })();`;
    const env = { ...process.env, NODE_DEBUG: 'tarvex' };
    delete env.FAKE_IPC_LOSE;
    const run = spawnSync(nodeCommand[0], [...nodeCommand.slice(1), '-e', program], { env, encoding: 'utf8', timeout: 60000 });
    assert.equal(run.status, 0, run.stderr);
    const lines = run.stderr.split('\n').filter((l) => l.startsWith('TARVEX ')).map((l) => l.replace(/^TARVEX \d+: /, ''));
    assert.deepEqual(lines.slice(0, 4), [
      'open /run/fake.uds', 'connected to /run/fake.uds', 'lost /run/fake.uds: ERR_TARVEX_LOST', 'retry 1 to open /run/fake.uds in 1 ms',
    ]);
    assert.ok(lines.includes('close /run/fake.uds'), lines.join('\n'));
    const quiet = spawnSync(nodeCommand[0], [...nodeCommand.slice(1), '-e', program], { env: { ...env, NODE_DEBUG: '' }, encoding: 'utf8', timeout: 60000 });
    assert.equal(quiet.status, 0, quiet.stderr);
    assert.doesNotMatch(quiet.stderr, /TARVEX/);
  });

  it('util.inspect shows the path, the state and the calls pending, never a value', async () => {
    const c = client({ timeout: 10000 });
    assert.equal(util.inspect(c, { breakLength: Infinity }), "TarvexClient { path: '/run/fake.uds', state: 'idle', pending: 0, watches: 0 }");
    await c.start();
    await c.write('secret', 'hunter2');
    fake.script({ FAKE_IPC_BLOCK_ON: 'secret', FAKE_IPC_RELEASE: release });
    const reads = [c.read('secret'), c.read('secret')];
    await until(() => began('read') >= 1, 'a read began');
    const shown = util.inspect(c, { breakLength: Infinity });
    assert.equal(shown, "TarvexClient { path: '/run/fake.uds', state: 'connected', pending: 2, watches: 0 }");
    assert.equal(util.inspect({ c }, { depth: 0 }), '{ c: [TarvexClient] }');
    fs.writeFileSync(release, '');
    assert.deepEqual(await Promise.all(reads), ['hunter2', 'hunter2']);
    assert.doesNotMatch(util.inspect(c), /hunter2/);
    const { TarvexInterface } = require('../../lib');
    const t = new TarvexInterface();
    assert.equal(util.inspect(t), "TarvexInterface { state: 'not connected', pending: 0 }");
    t.start('/run/fake.uds');
    assert.equal(t.read('secret'), 'hunter2');
    assert.equal(util.inspect(t), "TarvexInterface { state: 'connected', pending: 0 }");
    t.stop();
    assert.deepEqual(Object.getOwnPropertyNames(TarvexInterface.prototype), ['isConnected', 'start', 'stop', 'read', 'write', 'constructor']);
  });
});
