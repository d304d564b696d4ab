'use strict';
// What the node tests share: the nodes, Node-RED's Catch and Status nodes,
// waits with a failure bound, and a socket path whose driver can be replaced.
const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const helper = require('node-red-node-test-helper');

// TARVEX_NODE_RED: another Node-RED release's folder (scripts/test-node-red.sh --node-red).
const NODE_RED = process.env.TARVEX_NODE_RED || path.dirname(require.resolve('node-red/package.json'));
helper.init(require.resolve(NODE_RED));

const core = path.join(path.dirname(require.resolve('@node-red/nodes/package.json', { paths: [NODE_RED] })), 'core/common');
const NODES = [
  require('../nodes/tarvex-driver'),
  require('../nodes/tarvex-read'),
  require('../nodes/tarvex-write'),
  require('../nodes/tarvex-watch'),
  require(path.join(core, '25-catch.js')),
  require(path.join(core, '25-status.js')),
];

// The helper registers a core node type once per node of that type in a
// flow ("catch already registered" for two Catch nodes): NODES holds them,
// registered once each.
for (const type of ['catch', 'status']) delete helper._nodeModules[type];

// Only a guard against a hang: every wait ends on an event long before it.
const BOUND_MS = 20000;

// Collects what a helper node receives; next(pred) resolves with the first
// message, past or future, that matches.
function collector(node) {
  const seen = [];
  const waiting = [];
  node.on('input', (msg) => {
    seen.push(msg);
    for (const w of [...waiting]) {
      if (w.pred(msg)) {
        waiting.splice(waiting.indexOf(w), 1);
        clearTimeout(w.timer);
        w.resolve(msg);
      }
    }
  });
  return {
    seen,
    next(pred = () => true, what = 'a message') {
      const found = seen.find(pred);
      if (found) return Promise.resolve(found);
      return new Promise((resolve, reject) => {
        const w = { pred, resolve };
        w.timer = setTimeout(() => {
          waiting.splice(waiting.indexOf(w), 1);
          reject(new Error(`no ${what} within ${BOUND_MS} ms; seen: ${JSON.stringify(seen)}`));
        }, BOUND_MS);
        waiting.push(w);
      });
    },
    // Forget what came so far: the next wait looks at later messages only.
    clear() {
      seen.length = 0;
    },
  };
}

// A socket path that is a symbolic link to the current simulator's socket, so
// that a driver can be stopped and another started "at the same path".
function linkedSocket(defer) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-nr-'));
  defer(() => fs.rmSync(dir, { recursive: true, force: true }));
  const link = path.join(dir, 'driver.uds');
  return {
    path: link,
    pointTo(target) {
      const next = `${link}.next`;
      fs.symlinkSync(target, next);
      fs.renameSync(next, link);
    },
  };
}

// What require('tarvex') throws on a device without the driver's library, in
// the loader's own words: a child process asked for a library that is not there.
let loaderFailure;
function loaderError() {
  if (!loaderFailure) {
    const missing = path.join(os.tmpdir(), 'tarvex-nr-no-such-folder', 'libDUVA_IPC_NS_API.so');
    const script = "try { require('tarvex'); } catch (e) { process.stdout.write(JSON.stringify({ message: e.message, code: e.code })); }";
    const out = execFileSync(process.execPath, ['-e', script], { cwd: __dirname, env: { ...process.env, TARVEX_IPC_LIBRARY: missing }, encoding: 'utf8' });
    loaderFailure = JSON.parse(out);
  }
  return Object.assign(new Error(loaderFailure.message), { code: loaderFailure.code });
}

const countEntries = (dir) => fs.readdirSync(dir).length;
const threads = () => countEntries('/proc/self/task');
const descriptors = () => countEntries('/proc/self/fd');
const timers = () => process.getActiveResourcesInfo().filter((r) => r === 'Timeout').length;
const held = () => ({ threads: threads(), descriptors: descriptors(), timers: timers() });

// What the process holds once it is back to `before`, or after BOUND_MS if it
// never is: a stopped client's thread ends by itself a moment after stop()
// has resolved, so a count taken at once may still see it.
async function heldOnceSettled(before) {
  const deadline = Date.now() + BOUND_MS;
  let now = held();
  while (now.threads > before.threads && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 10));
    now = held();
  }
  return now;
}

module.exports = { helper, NODES, BOUND_MS, collector, loaderError, linkedSocket, threads, descriptors, timers, held, heldOnceSettled };
