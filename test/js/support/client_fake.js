'use strict';
// TarvexClient beside the scripted library: the addon copy that fake.js makes
// is the one lib/ loads (through TARVEX_ADDON), so every call the client's
// threads make is logged, and traced with its thread.
const fs = require('fs');
const path = require('path');
const fake = require('./fake');
const { until } = require('./wait');

function loadClientWithFake() {
  fake.loadAddonWithFake();
  const dir = path.dirname(process.env.FAKE_IPC_LOG);
  process.env.TARVEX_ADDON = path.join(dir, 'tarvex.node');
  process.env.FAKE_IPC_TRACE = path.join(dir, 'trace.log');
  return { TarvexClient: require('../../../lib').TarvexClient, dir };
}

// The trace is kept whole, so that a call that began before a clear still
// counts as in the library until it ends; a clear only moves `traceFrom`.
let traceFrom = 0;

function traceText() {
  try {
    return fs.readFileSync(process.env.FAKE_IPC_TRACE, 'latin1');
  } catch {
    return '';
  }
}

function traced(text) {
  return fake.wordsOf(text).map(([what, op, client, thread]) => ({
    what,
    op,
    client: Number(client),
    thread: Number(thread),
  }));
}

// Every traced begin and end since the last clear: {what, op, client, thread}.
function trace() {
  return traced(traceText().slice(traceFrom));
}

function clear() {
  fake.clearCalls();
  traceFrom = traceText().length;
}

// Resolves once every library call that began has returned: a call a test
// left blocked (released, or blocked for a time) must not reach into the
// next test's trace, nor see its release file removed.
async function settled() {
  const step = { begin: 1, end: -1 }; // a line still being written counts as neither
  const inLibrary = () => traced(traceText()).reduce((n, t) => n + (step[t.what] || 0), 0);
  await until(() => inLibrary() === 0, 'every library call returned', 10000);
}

module.exports = { loadClientWithFake, trace, clear, settled, script: fake.script, calls: fake.calls };
