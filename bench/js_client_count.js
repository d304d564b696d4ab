'use strict';
// How many started TarvexClients one process holds: each has a request thread
// of its own, whose stack is what runs a 32-bit process out of address space.
// Starts a tarvexd in a temporary folder, then clients one at a time until N
// or the first failure; prints one JSON line. TARVEX_BUILD_DIR picks the
// addon's build (e.g. build-armhf under qemu), TARVEXD the daemon.
//   node bench/js_client_count.js [N]
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');

const root = path.join(__dirname, '..');
const build = path.resolve(root, process.env.TARVEX_BUILD_DIR || 'build');
if (!process.env.TARVEX_ADDON) process.env.TARVEX_ADDON = path.join(build, 'tarvex.node');
const { TarvexClient } = require('..');

const target = Number(process.argv[2] || 2000);
const START_MS = 10000;
const tarvexd = process.env.TARVEXD || path.join(root, 'build', 'tarvexd');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-count-'));
const socket = path.join(dir, 'count.uds');

function startDaemon() {
  return new Promise((resolve, reject) => {
    const args = ['--quiet', '--max-clients', '4096', '--max-clients-per-user', '4096', '--socket', socket];
    const child = spawn(tarvexd, args, { stdio: ['ignore', 'pipe', 'inherit'] });
    const timer = setTimeout(() => reject(new Error('tarvexd did not start')), START_MS);
    child.stdout.on('data', (d) => {
      if (!d.toString().includes('listening on')) return;
      clearTimeout(timer);
      resolve(child);
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`tarvexd exited with ${code}`));
    });
    child.once('error', reject);
  });
}

(async () => {
  let daemon = null;
  const clients = [];
  let failure = null;
  try {
    daemon = await startDaemon();
    while (clients.length < target) {
      try {
        const client = new TarvexClient({ path: socket, reconnect: false });
        clients.push(client);
        await client.start();
      } catch (error) {
        clients.pop();
        failure = error.message;
        break;
      }
    }
    // One call on the last client: the threads are not only made but work.
    if (clients.length) await clients[clients.length - 1].read('bench.count').catch(() => {});
    console.log(JSON.stringify({ target, held: clients.length, failedAt: failure ? clients.length + 1 : null, failure, arch: process.arch }));
  } finally {
    if (daemon) daemon.kill();
    fs.rmSync(dir, { recursive: true, force: true });
    // The clients' threads go with the process; stopping thousands one by one
    // under an emulator would only make the run longer.
    process.exit(0);
  }
})();
