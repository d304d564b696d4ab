'use strict';
// The addon against the scripted library: the shared behaviour, and exactly
// which library calls each JavaScript call makes.
const { describe, it, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const v8 = require('v8');
const vm = require('vm');
const { behaviour, throwsPlain, NUL_CASES, nulPaths, WRONG, LOST } = require('./support/behaviour');
const fake = require('./support/fake');

const { TarvexInterface } = fake.loadAddonWithFake();

behaviour({
  name: 'the scripted library',
  TarvexInterface,
  socket: '/run/fake.uds',
  failingSocket: '/run/fake.uds',
  setUp: async () => {},
  tearDown: async () => {},
  reset: () => fake.script(),
  loseConnection: async () => fake.script({ FAKE_IPC_LOSE: '1' }),
  restore: () => fake.script(),
  failOpens: () => fake.script({ FAKE_IPC_OPEN_FAIL: '1' }),
});

describe('library calls made by TarvexInterface', () => {
  beforeEach(() => {
    fake.script();
    fake.clearCalls();
  });
  const ops = () => fake.calls().map((c) => c.op);

  it('opens the default path, or the one given', () => {
    const o = new TarvexInterface();
    o.start();
    o.stop();
    o.start('/run/other.uds');
    o.stop();
    assert.deepEqual(
      fake.calls().filter((c) => c.op === 'open').map((c) => c.path),
      ['/tmp/IPC_NS_Socket.uds', '/run/other.uds'],
    );
  });

  it('reads into 50 bytes and writes the name before the value', () => {
    const o = new TarvexInterface();
    o.start();
    o.write('speed', '42');
    assert.equal(o.read('speed'), '42');
    const [open, write, read] = fake.calls();
    assert.equal(open.op, 'open');
    assert.deepEqual(write, { op: 'write', client: write.client, name: 'speed', value: '42' });
    assert.deepEqual(read, { op: 'read', client: write.client, size: 50, name: 'speed' });
    o.stop();
  });

  it('makes no call without a connection, on wrong arguments, or on start while connected', () => {
    const o = new TarvexInterface();
    assert.throws(() => o.read('v'));
    assert.throws(() => o.write('v', 'x'));
    o.stop();
    throwsPlain(() => o.start(undefined), WRONG);
    assert.deepEqual(ops(), []);
    o.start();
    fake.clearCalls();
    o.start();
    o.start('/elsewhere');
    assert.throws(() => o.read(1));
    assert.throws(() => o.write('v'));
    assert.equal(o.isConnected(), true);
    assert.deepEqual(ops(), []);
    o.stop();
    assert.deepEqual(ops(), ['close']);
  });

  it('opens the new client before it closes the lost one', () => {
    const o = new TarvexInterface();
    o.start();
    fake.script({ FAKE_IPC_LOSE: '1' });
    throwsPlain(() => o.read('v'), LOST);
    fake.script({ FAKE_IPC_OPEN_FAIL: '1' });
    assert.throws(() => o.start());
    fake.script();
    o.start();
    const calls = fake.calls();
    assert.deepEqual(calls.map((c) => c.op), ['open', 'read', 'open', 'open', 'close']);
    assert.equal(calls[4].client, calls[1].client); // the lost one, closed last
    o.stop();
    assert.equal(fake.calls().filter((c) => c.op === 'close').length, 2);
  });

  it('turns other statuses into "Couldn\'t read/write" and stays connected', () => {
    const o = new TarvexInterface();
    o.start();
    for (const status of ['1', '-1', '0x7fffffff']) {
      fake.script({ FAKE_IPC_STATUS: status });
      throwsPlain(() => o.read('speed'), "Couldn't read speed");
      throwsPlain(() => o.write('speed', '42'), "Couldn't write 42 to speed");
      assert.equal(o.isConnected(), true);
    }
    assert.equal(ops().filter((op) => op === 'read').length, 3);
    o.stop();
  });

  it('treats a read that filled the buffer without a NUL as failed', () => {
    const o = new TarvexInterface();
    o.start();
    fake.script({ FAKE_IPC_NO_NUL: '1' });
    throwsPlain(() => o.read('full'), "Couldn't read full");
    assert.equal(o.isConnected(), true);
    o.stop();
  });

  it('passes strings as UTF-8 bytes', () => {
    const o = new TarvexInterface();
    o.start('/tmp/ä');
    o.write('Größe', 'naïve');
    const [open, write] = fake.calls();
    assert.equal(open.path, '/tmp/ä');
    assert.equal(write.name, 'Größe');
    assert.equal(write.value, 'naïve');
    o.stop();
  });

  it('makes no library call for a string with a NUL inside', () => {
    const o = new TarvexInterface();
    const refusals = [
      ...nulPaths('/run/fake.uds').map((args) => ['start', args]),
      ...NUL_CASES.read.map((args) => ['read', args]),
      ...NUL_CASES.write.map((args) => ['write', args]),
    ];
    for (const [method, args] of refusals) {
      if (method === 'start') assert.equal(o.isConnected(), false);
      else if (!o.isConnected()) o.start();
      fake.clearCalls();
      throwsPlain(() => o[method](...args), WRONG);
      assert.deepEqual(ops(), [], `${method}(${JSON.stringify(args).slice(0, 40)})`);
    }
    // While connected, start looks at nothing, as ever.
    for (const args of nulPaths('/run/fake.uds')) assert.equal(o.start(...args), undefined);
    assert.deepEqual(ops(), []);
    o.stop();
  });

  it('closes the client exactly once when the object is collected', async () => {
    v8.setFlagsFromString('--expose-gc');
    const gc = vm.runInNewContext('gc');
    const closes = () => fake.calls().filter((c) => c.op === 'close').length;
    (() => {
      const connectedOne = new TarvexInterface();
      connectedOne.start();
      const lostOne = new TarvexInterface();
      lostOne.start();
      fake.script({ FAKE_IPC_LOSE: '1' });
      assert.throws(() => lostOne.read('v'));
      fake.script();
      new TarvexInterface(); // never started: no call at all
    })();
    for (let i = 0; i < 50 && closes() < 2; i++) {
      gc();
      await new Promise((r) => setImmediate(r));
    }
    assert.deepEqual(ops(), ['open', 'open', 'read', 'close', 'close']);
  });
});
