'use strict';
// Awaited TarvexClient reads against TarvexInterface reads: median latency
// and process CPU per call (user + system, every thread of the process), in
// alternating rounds against one tarvexd pinned to a core of its own; prints
// each ratio's median and spread over the rounds. BENCH_OTHER_ADDON names
// another build's tarvex.node to run as a third contender ("other client").
//   node bench/js_client_cpu.js [ROUNDS] [N]
//   (a round's child: node bench/js_client_cpu.js --child interface|client SOCKET N)
const { untilListening } = require('../lib/listening');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, execFileSync } = require('child_process');

const root = path.join(__dirname, '..');
const build = path.resolve(root, process.env.TARVEX_BUILD_DIR || 'build');
const NAME = 'bench.speed';
const WARMUP = 5000;

async function child(mode, socket, n) {
  const { TarvexInterface, TarvexClient } = require('..');
  let call;
  let done = () => {};
  if (mode === 'interface') {
    const t = new TarvexInterface();
    t.start(socket);
    t.write(NAME, '1234567890');
    call = async () => t.read(NAME);
    done = () => t.stop();
  } else {
    const c = new TarvexClient({ path: socket, reconnect: false, lowLatency: mode !== 'client-frugal' });
    await c.start();
    await c.write(NAME, '1234567890');
    call = () => c.read(NAME);
    done = () => c.stop();
  }
  for (let i = 0; i < WARMUP; i++) await call();
  const samples = new Float64Array(n);
  const cpu0 = process.cpuUsage();
  const switches0 = process.resourceUsage();
  for (let i = 0; i < n; i++) {
    const t0 = process.hrtime.bigint();
    await call();
    samples[i] = Number(process.hrtime.bigint() - t0);
  }
  const cpu = process.cpuUsage(cpu0);
  const r = process.resourceUsage();
  await done();
  samples.sort();
  const switches = r.voluntaryContextSwitches - switches0.voluntaryContextSwitches;
  console.log(JSON.stringify({ mode, median_ns: samples[n >> 1], cpu_ns: ((cpu.user + cpu.system) * 1000) / n, switches: switches / n }));
}

async function main() {
  const rounds = Number(process.argv[2] || 10);
  const n = Number(process.argv[3] || 20000);
  const cores = os.cpus().length;
  let taskset = true;
  try {
    execFileSync('taskset', ['-c', '0', 'true']);
  } catch {
    taskset = false;
  }
  const serverCpu = process.env.BENCH_SERVER_CPU || String(1 % cores);
  const clientCpus = process.env.BENCH_CLIENT_CPUS || Array.from({ length: cores }, (_, i) => i).filter((i) => String(i) !== serverCpu).join(',') || '0';
  const pin = (cpu, cmd, args) => (taskset ? ['taskset', ['-c', cpu, cmd, ...args]] : [cmd, args]);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-cpu-'));
  const socket = path.join(dir, 'cpu.uds');
  const [cmd, argv] = pin(serverCpu, path.join(build, 'tarvexd'), ['--quiet', '--socket', socket]);
  const daemon = spawn(cmd, argv, { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    await untilListening(daemon, { name: 'tarvexd', ms: 10000 });
    const own = path.join(build, 'tarvex.node');
    const contenders = [['interface', 'interface', own], ['client', 'client', own], ['client, lowLatency: false', 'client-frugal', own]];
    if (process.env.BENCH_OTHER_ADDON) contenders.push(['other client', 'client', process.env.BENCH_OTHER_ADDON]);
    const runs = Object.fromEntries(contenders.map(([label]) => [label, []]));
    for (let r = 0; r < rounds; r++) {
      for (let i = 0; i < contenders.length; i++) {
        const [label, mode, addon] = contenders[(r + i) % contenders.length];
        const [c, a] = pin(clientCpus, process.execPath, [__filename, '--child', mode, socket, String(n)]);
        const out = execFileSync(c, a, { encoding: 'utf8', env: { ...process.env, TARVEX_ADDON: addon } });
        runs[label].push(JSON.parse(out.trim()));
      }
    }
    const med = (xs) => [...xs].sort((x, y) => x - y)[xs.length >> 1];
    const spread = (xs) => `${Math.min(...xs).toFixed(3)}..${Math.max(...xs).toFixed(3)}`;
    const ratios = (label, field) => runs[label].map((l, i) => l[field] / runs.interface[i][field]);
    console.log(`${rounds} rounds x ${n} awaited reads; per round, against TarvexInterface of the same round`);
    console.log('| contender | median µs | CPU µs per call | switches per call | latency ratio (median, spread) | CPU ratio (median, spread) |');
    console.log('|---|---|---|---|---|---|');
    for (const [label] of contenders) {
      const rs = runs[label];
      const lat = ratios(label, 'median_ns');
      const cpu = ratios(label, 'cpu_ns');
      console.log(`| ${label} | ${(med(rs.map((l) => l.median_ns)) / 1000).toFixed(2)} | ${(med(rs.map((l) => l.cpu_ns)) / 1000).toFixed(2)} | ` +
        `${med(rs.map((l) => l.switches)).toFixed(2)} | ${med(lat).toFixed(3)} (${spread(lat)}) | ${med(cpu).toFixed(3)} (${spread(cpu)}) |`);
    }
  } finally {
    daemon.kill();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

if (process.argv[2] === '--child') {
  child(process.argv[3], process.argv[4], Number(process.argv[5])).catch((e) => {
    console.error(e);
    process.exit(1);
  });
} else {
  main().catch((e) => {
    console.error(e);
    process.exitCode = 1;
  });
}
