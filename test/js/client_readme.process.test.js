'use strict';
// The README's TarvexClient example, run as a user would (import 'tarvex' in
// a project of its own), prints what the README says it prints: the values
// with a driver, and why it could not connect without one.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const paths = require('./support/paths');
const { tempDir } = require('./support/daemon');
const { startSimulator } = require('./support/simulator');

const CHILD_LIMIT_MS = 60000;
const DEFAULT_SOCKET = '/tmp/IPC_NS_Socket.uds';
const readme = fs.readFileSync(path.join(paths.root, 'README.md'), 'utf8');

// The fenced block that starts with `first`, and the one right after it.
function blocks(first) {
  const fenced = [...readme.matchAll(/^```\w*\n([^]*?)^```$/gm)].map((m) => m[1]);
  const at = fenced.findIndex((code) => code.startsWith(first));
  assert.ok(at >= 0, `a block that starts with ${first}`);
  return [fenced[at], fenced[at + 1]];
}

function run(dir, socket) {
  const [node, ...prefix] = paths.nodeCommand;
  const child = spawn(node, [...prefix, 'service.mjs'], {
    cwd: dir,
    env: { ...process.env, TARVEX_ADDON: paths.addon, TARVEX_SOCKET: socket },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8').on('data', (d) => (stdout += d));
  child.stderr.setEncoding('utf8').on('data', (d) => (stderr += d));
  const timer = setTimeout(() => child.kill('SIGKILL'), CHILD_LIMIT_MS);
  return new Promise((resolve) => child.once('exit', (code, signal) => {
    clearTimeout(timer);
    resolve({ code, signal, stdout, stderr });
  }));
}

// Both side by side: under emulation each start of Node costs seconds.
describe("the README's TarvexClient example", { concurrency: 2 }, () => {
  const [service, printed] = blocks('// service.mjs');
  let dir;
  let daemon;
  before(async () => {
    dir = tempDir();
    fs.writeFileSync(path.join(dir, 'service.mjs'), service);
    fs.mkdirSync(path.join(dir, 'node_modules'));
    fs.symlinkSync(paths.root, path.join(dir, 'node_modules', 'tarvex'), 'dir');
    daemon = await startSimulator();
  });
  after(() => daemon.stop());

  it('without a driver, tries for a while and then prints why it could not connect, as the README shows', async () => {
    const socket = path.join(dir, 'no-driver.uds');
    const result = await run(dir, socket);
    assert.deepEqual([result.code, result.signal], [1, null], result.stderr);
    const shown = printed.trimEnd().split('\n');
    const tries = result.stdout.trimEnd().split('\n');
    assert.match(shown[0], /^no driver yet \(try 1\), next in \d+ ms$/);
    assert.ok(tries.length >= 1 && tries.every((l, i) => new RegExp(`^no driver yet \\(try ${i + 1}\\), next in \\d+ ms$`).test(l)), result.stdout);
    assert.equal(result.stderr, `${shown[shown.length - 1].replaceAll(DEFAULT_SOCKET, socket)}\n`);
  });

  it('with a driver, writes, reads and watches, printing what its comments say', async () => {
    const result = await run(dir, daemon.path);
    assert.deepEqual([result.code, result.signal], [0, null], result.stderr);
    assert.match(service, /console\.log\(await client\.read\('speed'\)\); {3}\/\/ 42\n/);
    assert.equal(result.stdout, '42\nspeed 42\n');
    assert.equal(result.stderr, '');
  });
});
