'use strict';
// Running out of memory inside a method is an Error for the caller, and the
// object is left as it was. A preloaded allocator makes every allocation of
// more than 32 MiB fail, so one large string provokes it.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const paths = require('./support/paths');
const { startSimulator } = require('./support/simulator');

const script = `
  const assert = require('assert');
  const { TarvexInterface } = require(process.env.ADDON);
  const socket = process.env.SOCKET;
  const big = 'x'.repeat(48 * 1024 * 1024); // converted, it needs a 48 MiB allocation
  const expectOom = (fn) => assert.throws(fn, (e) => e instanceof Error && e.message === 'Out of memory');
  const t = new TarvexInterface();
  expectOom(() => t.start(big));
  assert.equal(t.isConnected(), false);
  t.start(socket);
  t.write('kept', 'before');
  expectOom(() => t.read(big));
  expectOom(() => t.write('kept', big));
  expectOom(() => t.write(big, 'v'));
  assert.equal(t.isConnected(), true);
  assert.equal(t.read('kept'), 'before');
  t.stop();
  console.log('ok');`;

describe('out of memory inside the addon', () => {
  let daemon;
  before(async () => {
    daemon = await startSimulator({ quiet: true });
  });
  after(async () => daemon.stop());

  const inherited = process.env.LD_PRELOAD && 'another allocator is preloaded (sanitizer run)';
  it('raises "Out of memory" and keeps the object usable', { skip: inherited || false }, () => {
    const preload = paths.failMalloc;
    const [node, ...args] = paths.nodeCommand;
    // Under qemu-arm the preload must reach the emulated process, not qemu itself.
    const env = { ...process.env, ADDON: paths.addon, SOCKET: daemon.path, FAIL_MALLOC_OVER: String(32 << 20) };
    if (node.endsWith('qemu-arm')) env.QEMU_SET_ENV = `LD_PRELOAD=${preload}`;
    else env.LD_PRELOAD = preload;
    const r = spawnSync(node, [...args, '-e', script], { encoding: 'utf8', env, timeout: 120000 });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout.trim(), 'ok');
  });
});
