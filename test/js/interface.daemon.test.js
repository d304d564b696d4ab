'use strict';
// The addon end to end against a real tarvexd.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const { TarvexInterface } = require(require('./support/paths').addon);
const { behaviour, throwsPlain, LOST, OPEN_FAILED } = require('./support/behaviour');
// A daemon killed and started again on its socket: beyond tarvex/testing.
const { Daemon, startDaemon } = require('./support/daemon');
const { startSimulator } = require('./support/simulator');

let daemon;
behaviour({
  name: 'tarvexd',
  TarvexInterface,
  get socket() {
    return daemon.path;
  },
  get failingSocket() {
    return path.join(path.dirname(daemon.path), 'nothing-here.uds');
  },
  setUp: async () => {
    daemon = await startSimulator();
  },
  tearDown: async () => daemon.stop(),
  reset: () => {},
  loseConnection: async () => daemon.dropAll(),
  restore: () => {},
  failOpens: () => {},
});

describe('TarvexInterface across a restart of tarvexd', () => {
  let d;
  before(async () => {
    d = await startDaemon();
  });
  after(async () => d.stop());

  it('loses the connection when the daemon is killed and reconnects after its restart', async () => {
    const o = new TarvexInterface();
    o.start(d.socket);
    o.write('v', 'old daemon');
    await d.stop('SIGKILL');
    throwsPlain(() => o.read('v'), LOST);
    assert.equal(o.isConnected(), false);
    throwsPlain(() => o.start(d.socket), OPEN_FAILED); // nothing listens yet
    const restarted = new Daemon(d.socket);
    await restarted.start();
    d = restarted;
    o.start(d.socket);
    assert.equal(o.isConnected(), true);
    throwsPlain(() => o.read('v'), "Couldn't read v"); // a new daemon, a new store
    o.write('v', 'new daemon');
    assert.equal(o.read('v'), 'new daemon');
    o.stop();
  });
});
