'use strict';
// One TarvexClient's calls at once against the same calls awaited one at a
// time, in alternating rounds against one tarvexd pinned to a core of its
// own: 16 reads through Promise.all, and readMany of 16 names, each against
// 16 awaited reads of the same round; prints each ratio's median and spread
// over the rounds. The same for a second client with lowLatency: false,
// against its own awaited reads.
//   node bench/js_client_pool.js [ROUNDS] [BATCHES] [CONNECTIONS]
// CONNECTIONS: the clients' option (default: theirs).
// BENCH_SERVER_CPU picks the daemon's core (default 1), BENCH_CLIENT_CPUS
// this process's (default all the others).
const { untilListening } = require('../lib/listening');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, execFileSync } = require('child_process');

const root = path.join(__dirname, '..');
const build = path.resolve(root, process.env.TARVEX_BUILD_DIR || 'build');
const WIDTH = 16;
const NAMES = Array.from({ length: WIDTH }, (_, i) => `bench.pool.${i}`);

async function startDaemon(cpu, socket, taskset) {
  const args = ['--quiet', '--socket', socket];
  const daemon = taskset
    ? spawn('taskset', ['-c', cpu, path.join(build, 'tarvexd'), ...args], { stdio: ['ignore', 'pipe', 'inherit'] })
    : spawn(path.join(build, 'tarvexd'), args, { stdio: ['ignore', 'pipe', 'inherit'] });
  await untilListening(daemon, { name: 'tarvexd', ms: 10000 });
  return daemon;
}

// Wall time per batch of 16 reads, in ns, over `batches` batches.
async function timed(batches, batch) {
  const t0 = process.hrtime.bigint();
  for (let b = 0; b < batches; b++) await batch();
  return Number(process.hrtime.bigint() - t0) / batches;
}

async function main() {
  const rounds = Number(process.argv[2] || 10);
  const batches = Number(process.argv[3] || 2000);
  const connections = process.argv[4] === undefined ? undefined : Number(process.argv[4]);
  let taskset = true;
  try {
    execFileSync('taskset', ['-c', '0', 'true']);
  } catch {
    taskset = false;
  }
  const cores = os.cpus().length;
  const serverCpu = String(Number(process.env.BENCH_SERVER_CPU || 1) % cores);
  if (taskset && cores > 1) {
    // This process on the other cores, the daemon on its own.
    const others = process.env.BENCH_CLIENT_CPUS ||
      Array.from({ length: cores }, (_, i) => i).filter((i) => String(i) !== serverCpu).join(',');
    execFileSync('taskset', ['-pc', others, String(process.pid)], { stdio: 'ignore' });
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-pool-'));
  const socket = path.join(dir, 'pool.uds');
  const daemon = await startDaemon(serverCpu, socket, taskset);
  process.env.TARVEX_ADDON = process.env.TARVEX_ADDON || path.join(build, 'tarvex.node');
  const { TarvexClient } = require('..');
  const shared = connections === undefined ? {} : { connections };
  const clients = [true, false].map((lowLatency) => new TarvexClient({ path: socket, reconnect: false, ...shared, lowLatency }));
  try {
    await Promise.all(clients.map((c) => c.start()));
    for (const name of NAMES) await clients[0].write(name, '1234567890');
    const contenders = {};
    for (const [client, suffix] of [[clients[0], ''], [clients[1], ', lowLatency: false']]) {
      contenders[`awaited${suffix}`] = async () => {
        for (const name of NAMES) await client.read(name);
      };
      contenders[`Promise.all${suffix}`] = () => Promise.all(NAMES.map((name) => client.read(name)));
      contenders[`readMany${suffix}`] = () => client.readMany(NAMES);
    }
    const labels = Object.keys(contenders);
    for (const label of labels) await timed(Math.max(1, batches >> 2), contenders[label]); // warm-up, pool open
    const runs = Object.fromEntries(labels.map((l) => [l, []]));
    for (let r = 0; r < rounds; r++) {
      for (let i = 0; i < labels.length; i++) {
        const label = labels[(r + i) % labels.length];
        runs[label].push(await timed(batches, contenders[label]));
      }
    }
    const med = (xs) => [...xs].sort((x, y) => x - y)[xs.length >> 1];
    const spread = (xs) => `${Math.min(...xs).toFixed(3)}..${Math.max(...xs).toFixed(3)}`;
    console.log(`${rounds} rounds x ${batches} batches of ${WIDTH} reads, connections: ${connections === undefined ? 'the default' : connections}, ${cores} cores` +
      `${taskset ? `, tarvexd on CPU ${serverCpu}` : ''}; per round, against the awaited reads of the same round`);
    console.log('| contender | µs per batch of 16 | µs per read | / 16 awaited reads of its client (median, spread) |');
    console.log('|---|---|---|---|');
    for (const label of labels) {
      const awaited = label.endsWith('lowLatency: false') ? runs['awaited, lowLatency: false'] : runs.awaited;
      const ratios = runs[label].map((ns, i) => ns / awaited[i]);
      const m = med(runs[label]) / 1000;
      console.log(`| ${label} | ${m.toFixed(1)} | ${(m / WIDTH).toFixed(2)} | ${med(ratios).toFixed(3)} (${spread(ratios)}) |`);
    }
  } finally {
    await Promise.all(clients.map((c) => c.stop()));
    daemon.kill();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
