'use strict';
// TarvexClient beside the scripted library: the addon copy that fake.js makes
// is the one lib/ loads (through TARVEX_ADDON), so every call the client's
// threads make is logged, and traced with its thread.
const fs = require('fs');
const path = require('path');
const fake = require('./fake');

const BLOCKING = ['FAKE_IPC_BLOCK_ON', 'FAKE_IPC_BLOCK_MS', 'FAKE_IPC_RELEASE'];

function loadClientWithFake() {
  fake.loadAddonWithFake();
  const dir = path.dirname(process.env.FAKE_IPC_LOG);
  process.env.TARVEX_ADDON = path.join(dir, 'tarvex.node');
  process.env.FAKE_IPC_TRACE = path.join(dir, 'trace.log');
  return { TarvexClient: require('../../../lib').TarvexClient, dir };
}

// Every traced begin and end since the last clear: {what, op, client, thread}.
function trace() {
  return fake.logLines(process.env.FAKE_IPC_TRACE).map(([what, op, client, thread]) => ({
    what,
    op,
    client: Number(client),
    thread: Number(thread),
  }));
}

function clear() {
  fake.clearCalls();
  fs.writeFileSync(process.env.FAKE_IPC_TRACE, '');
}

// The script of fake.js plus blocking; unset keys go back to normal.
function script(settings = {}) {
  for (const key of BLOCKING) delete process.env[key];
  fake.script(settings);
}

module.exports = { loadClientWithFake, trace, clear, script, calls: fake.calls };
