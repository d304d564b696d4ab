'use strict';
// Many TarvexClients in one service and the driver's share of one user: a
// load process of CLIENTS clients, each reading 16 at once round after round,
// against a tarvexd with its default limits (4,096 slots, 3,072 per user);
// meanwhile another process of the same user (this one) starts a client and
// reads, TRIES times, once the load had a second to grow. Prints a Markdown table: the most sockets the load held,
// the other process's start and read, and whether each came within its
// timeout. BENCH_OTHER_LIB runs the same load on another copy of lib/ too.
//   node bench/js_client_share.js [CLIENTS] [TRIES]
//   (the load: node bench/js_client_share.js --load LIB SOCKET CLIENTS)
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');
const { spawn, execFileSync } = require('child_process');
const { untilListening } = require('../lib/listening');

const root = path.join(__dirname, '..');
const build = path.resolve(root, process.env.TARVEX_BUILD_DIR || 'build');
const OTHER_TIMEOUT_MS = 5000;
const MAX_ROUNDS = 2000;
const GROW_MS = 1000; // the load's time to grow before the other process tries
const END_MS = 60000; // the longest wait for the load's round under way once told to end

// Sockets beyond stdio (a child's pipes are sockets too).
function sockets() {
  return fs.readdirSync('/proc/self/fd').filter((fd) => {
    try {
      return fs.readlinkSync(`/proc/self/fd/${fd}`).startsWith('socket:');
    } catch {
      return false;
    }
  }).length;
}

async function load(lib, socket, count) {
  const { TarvexClient } = require(path.resolve(lib));
  const base = sockets();
  let most = 0;
  const codes = {};
  let ending = false;
  process.stdin.on('data', () => {}).on('end', () => {
    ending = true;
  });
  const clients = Array.from({ length: count }, () => new TarvexClient({ path: socket, reconnect: false, timeout: 60000 }));
  // Sampled on a timer too, so that a round that never ends is seen.
  setInterval(() => {
    most = Math.max(most, sockets() - base);
  }, 100).unref();
  const round = (c) => Promise.all(Array.from({ length: 16 }, () => c.read('bench.share').then(() => {}, (e) => {
    codes[e.code] = (codes[e.code] || 0) + 1;
  })));
  const started = await Promise.allSettled(clients.map((c) => c.start()));
  const failedStarts = started.filter((s) => s.status === 'rejected').length;
  const live = clients.filter((c) => c.isConnected());
  console.log('started');
  let rounds = 0;
  const t0 = process.hrtime.bigint();
  do {
    await Promise.all(live.map(round));
    rounds++;
  } while (!ending && rounds < MAX_ROUNDS);
  const perRead = Number(process.hrtime.bigint() - t0) / (rounds * live.length * 16 || 1);
  console.log(JSON.stringify({ most, failedStarts, codes, rounds, perReadUs: perRead / 1000 }));
  process.exit(0);
}

async function other(TarvexClient, socket) {
  const t0 = process.hrtime.bigint();
  const c = new TarvexClient({ path: socket, reconnect: false, timeout: OTHER_TIMEOUT_MS });
  try {
    await c.start();
    await c.read('bench.share');
    return { ok: true, ms: Number(process.hrtime.bigint() - t0) / 1e6 };
  } catch (error) {
    return { ok: false, ms: Number(process.hrtime.bigint() - t0) / 1e6, code: error.code, kind: error.cause && error.cause.kind };
  } finally {
    await c.stop();
  }
}

async function measure(lib, socket, count, tries, pin) {
  const [cmd, args] = pin(process.env.BENCH_CLIENT_CPUS, process.execPath, [__filename, '--load', lib, socket, String(count)]);
  const child = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, TARVEX_ADDON: path.join(build, 'tarvex.node') } });
  const lines = readline.createInterface({ input: child.stdout });
  const queue = [];
  let wake = null;
  lines.on('line', (l) => {
    queue.push(l);
    if (wake) wake();
  });
  const closed = new Promise((resolve) => lines.once('close', resolve));
  const line = async () => {
    while (queue.length === 0) {
      const more = new Promise((resolve) => (wake = resolve));
      if (!(await Promise.race([more.then(() => true), closed.then(() => false)])) && queue.length === 0) return null;
    }
    return queue.shift();
  };
  if ((await line()) !== 'started') throw new Error('the load did not start');
  await new Promise((resolve) => setTimeout(resolve, GROW_MS));
  const { TarvexClient } = require('..');
  const others = [];
  for (let i = 0; i < tries; i++) others.push(await other(TarvexClient, socket));
  child.stdin.end();
  const timer = setTimeout(() => child.kill('SIGKILL'), END_MS);
  const last = await line();
  clearTimeout(timer);
  return { summary: last && JSON.parse(last), others };
}

async function main() {
  const count = Number(process.argv[2] || 512);
  const tries = Number(process.argv[3] || 5);
  let taskset = true;
  try {
    execFileSync('taskset', ['-c', '0', 'true']);
  } catch {
    taskset = false;
  }
  const pin = (cpus, cmd, args) => (taskset && cpus ? ['taskset', ['-c', cpus, cmd, ...args]] : [cmd, args]);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-share-'));
  const socket = path.join(dir, 'share.uds');
  const [cmd, argv] = pin(process.env.BENCH_SERVER_CPU, path.join(build, 'tarvexd'), ['--quiet', '--socket', socket]);
  const daemon = spawn(cmd, argv, { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    await untilListening(daemon, { name: 'tarvexd', ms: 10000 });
    process.env.TARVEX_ADDON = process.env.TARVEX_ADDON || path.join(build, 'tarvex.node');
    const { TarvexInterface } = require('..');
    const t = new TarvexInterface();
    t.start(socket);
    t.write('bench.share', '1234567890');
    t.stop();
    const libs = [['this lib/', path.join(root, 'lib')]];
    if (process.env.BENCH_OTHER_LIB) libs.push([`other: ${process.env.BENCH_OTHER_LIB}`, process.env.BENCH_OTHER_LIB]);
    console.log(`${count} clients in one process, 16 reads at once each, round after round; tarvexd with its default limits ` +
      `(3,072 slots per user); another process starts a client (timeout ${OTHER_TIMEOUT_MS} ms) and reads, ${tries} times\n`);
    console.log('| lib | connections the load held at most | its failed starts | its failed reads | µs per read of the load | the other process: ok | start + read, ms (median, most) |');
    console.log('|---|---|---|---|---|---|---|');
    for (const [label, lib] of libs) {
      const { summary, others } = await measure(lib, socket, count, tries, pin);
      const ms = others.map((o) => o.ms).sort((x, y) => x - y);
      const ok = others.filter((o) => o.ok).length;
      const why = others.find((o) => !o.ok);
      const mine = summary ? [summary.most, summary.failedStarts,
        Object.entries(summary.codes).map(([code, n]) => `${n} ${code}`).join(', ') || '0',
        `${summary.perReadUs.toFixed(2)} (${summary.rounds} rounds)`] :
        ['?', '?', '?', `its round did not end within ${END_MS / 1000} s`];
      console.log(`| ${label} | ${mine.join(' | ')} | ` +
        `${ok} of ${tries}${why ? ` (${why.code}${why.kind ? `, ${why.kind}` : ''})` : ''} | ${ms[ms.length >> 1].toFixed(1)}, ${ms[ms.length - 1].toFixed(1)} |`);
    }
  } finally {
    daemon.kill();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

if (process.argv[2] === '--load') {
  load(process.argv[3], process.argv[4], Number(process.argv[5])).catch((e) => {
    console.error(e);
    process.exit(1);
  });
} else {
  main().catch((e) => {
    console.error(e);
    process.exitCode = 1;
  });
}
