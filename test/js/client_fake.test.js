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
const { until, nextEvent, record } = require('./support/wait');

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
  });

  it('makes the calls in order, one at a time, on one thread that is not the JavaScript thread', async () => {
    const c = client();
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
    const late = new Promise((resolve) => { timer = setTimeout(resolve, 10000, 'pool starved'); });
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
    fake.script({ FAKE_IPC_NO_NUL: '1' });
    await assert.rejects(c.read('v'), { code: 'ERR_TARVEX_FAILED', status: -7 });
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
