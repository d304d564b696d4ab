'use strict';
// TarvexClient beside the non-blocking designs an addon author would write
// instead (bench/anchors/, on the same library and daemon): (a) an
// AsyncWorker per call over a pool of connections, (b) one thread per
// connection answering through a uv_async_t, (d) (b) with both sides spinning
// up to 300 µs. Alternating rounds, the client process pinned to 1 CPU, 2 CPUs
// and all of BENCH_CLIENT_CPUS; each figure against the best anchor of its
// round, as the median and spread of the per-round ratios.
//   node bench/js_anchors.js [ROUNDS] [SCALE]
//   (a round's child: node bench/js_anchors.js --child CONTENDER SOCKET SCALE)
// SCALE multiplies the calls measured (1: about 0.3 s per contender and round).
// BENCH_OTHER_ADDON names another build's tarvex.node, measured as "other";
// BENCH_OTHER_LIB another copy of the package's lib/ (an older TarvexClient,
// say), measured as "other" on this build's addon.
const { untilListening } = require('../lib/listening');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, execFileSync } = require('child_process');

const root = path.join(__dirname, '..');
const build = path.resolve(root, process.env.TARVEX_BUILD_DIR || 'build');
const NAMES = Array.from({ length: 16 }, (_, i) => `bench.anchor.${i}`);
const WIDE = Array.from({ length: 256 }, (_, i) => NAMES[i % NAMES.length]);

const ANCHORS = {
  '(a) AsyncWorker, 4 connections': (m, socket) => new m.AsyncPool(socket, 4),
  '(b) 1 thread': (m, socket) => new m.ThreadAnchor(socket, 1, false),
  '(b) 2 threads': (m, socket) => new m.ThreadAnchor(socket, 2, false),
  '(b) 4 threads': (m, socket) => new m.ThreadAnchor(socket, 4, false),
  '(b) 8 threads': (m, socket) => new m.ThreadAnchor(socket, 8, false),
  '(d) 2 threads': (m, socket) => new m.ThreadAnchor(socket, 2, true),
  '(d) 8 threads': (m, socket) => new m.ThreadAnchor(socket, 8, true),
};
const CLIENTS = { TarvexClient: true, 'TarvexClient, lowLatency: false': false };

// Each figure is measured once V8 has compiled the contender's code: a
// service runs for hours, and in a fresh process the first ten thousand or
// so calls of a JavaScript layer cost up to half as much again while its
// code is being compiled, which says nothing of what a call costs then.
const WARM_UP_MS = 500;

async function warmUp(body, leastBatches, ms) {
  const until = process.hrtime.bigint() + BigInt(Math.round(ms * 1e6));
  for (let b = 0; b < leastBatches || process.hrtime.bigint() < until; b++) await body();
}

// One contender's figures: wall and CPU per read in ns, for awaited reads
// (with p50, p99), 16 at once, readMany of 16 (clients only), 256 at once.
async function child(contender, socket, scale) {
  let reader;
  let readMany = null;
  let done;
  const client = contender.replace(/^other /, '');
  if (client in CLIENTS) {
    const otherLib = contender.startsWith('other ') && process.env.BENCH_OTHER_LIB;
    const { TarvexClient } = require(otherLib ? path.resolve(otherLib) : '..');
    const c = new TarvexClient({ path: socket, reconnect: false, lowLatency: CLIENTS[client] });
    await c.start();
    reader = c;
    readMany = (names) => c.readMany(names);
    done = () => c.stop();
  } else {
    const m = require(path.join(build, 'bench', 'tarvex_anchors.node'));
    reader = ANCHORS[contender](m, socket);
    done = () => reader.close();
  }
  const read = (name) => reader.read(name);
  const measure = async (calls, perCall, body) => {
    const batches = Math.max(1, Math.round((calls * scale) / perCall));
    await warmUp(body, Math.max(1, batches >> 2), WARM_UP_MS * scale);
    const cpu0 = process.cpuUsage();
    const t0 = process.hrtime.bigint();
    for (let b = 0; b < batches; b++) await body();
    const wall = Number(process.hrtime.bigint() - t0);
    const cpu = process.cpuUsage(cpu0);
    const n = batches * perCall;
    return { wall: wall / n, cpu: ((cpu.user + cpu.system) * 1000) / n };
  };
  const out = {};
  // CPU and wall without the clock reads, then the latency samples.
  out.awaited = await measure(4000, 1, () => read(NAMES[0]));
  const samples = [];
  await measure(4000, 1, async () => {
    const t0 = process.hrtime.bigint();
    await read(NAMES[0]);
    samples.push(Number(process.hrtime.bigint() - t0));
  });
  samples.sort((x, y) => x - y);
  out.awaited.p50 = samples[samples.length >> 1];
  out.awaited.p99 = samples[Math.floor(samples.length * 0.99)];
  out.all16 = await measure(4800, 16, () => Promise.all(NAMES.map(read)));
  if (readMany) out.many16 = await measure(4800, 16, () => readMany(NAMES));
  out.all256 = await measure(5120, 256, () => Promise.all(WIDE.map(read)));
  await done();
  console.log(JSON.stringify(out));
}

const med = (xs) => [...xs].sort((x, y) => x - y)[xs.length >> 1];
const fixed = (x, digits = 3) => x.toFixed(digits);

// The figures with goals: [label, field of the client, field of the anchors,
// which anchors count, goal, CPU counts the goal is for].
const FIGURES = [
  ['Promise.all(16), wall per read', (r) => r.all16.wall, (r) => r.all16.wall, 'best', 1.05, ['1', '2', 'all']],
  ['Promise.all(16), CPU per read', (r) => r.all16.cpu, (r) => r.all16.cpu, 'best', 1.05, ['1', '2', 'all']],
  ['readMany(16), wall per read', (r) => r.many16.wall, (r) => r.all16.wall, 'best', 1.05, ['1', '2', 'all']],
  ['readMany(16), CPU per read', (r) => r.many16.cpu, (r) => r.all16.cpu, 'best', 1.05, ['1', '2', 'all']],
  ['256 in flight, wall per read', (r) => r.all256.wall, (r) => r.all256.wall, 'best', 1.05, ['2', 'all']],
  ['256 in flight, CPU per read', (r) => r.all256.cpu, (r) => r.all256.cpu, 'best', 1.05, ['2', 'all']],
  ['awaited read p50', (r) => r.awaited.p50, (r) => r.awaited.p50, '(d)', 1.05, ['2', 'all']],
  ['awaited read p99', (r) => r.awaited.p99, (r) => r.awaited.p99, '(d)', 1.1, ['2', 'all']],
  ['awaited read, CPU per read', (r) => r.awaited.cpu, (r) => r.awaited.cpu, '(d)', 1.05, ['2', 'all']],
];
const FRUGAL = ['awaited read, CPU per read', (r) => r.awaited.cpu, (r) => r.awaited.cpu, 'best', 1.05, ['1', '2', 'all']];

// The CPU sets: the first one, the first two, all of them (skipped where the
// same as the two).
function cpuSets(list) {
  const cpus = list.split(',').filter(Boolean);
  const sets = [['1', cpus[0]]];
  if (cpus.length >= 2) sets.push(['2', cpus.slice(0, 2).join(',')]);
  if (cpus.length > 2) sets.push(['all', cpus.join(',')]);
  return sets;
}

function report(label, cpus, rounds, runs, clients) {
  const anchors = Object.keys(ANCHORS);
  console.log(`\nClient process on ${label === 'all' ? `all ${cpus.split(',').length} of its` : label} CPU${label === '1' ? '' : 's'} (${cpus})\n`);
  console.log('| contender | awaited p50 µs | p99 µs | CPU µs/read | 16 at once wall µs/read | CPU µs/read | readMany(16) wall | CPU | 256 at once wall | CPU |');
  console.log('|---|---|---|---|---|---|---|---|---|---|');
  const us = (xs) => fixed(med(xs) / 1000, 2);
  for (const name of Object.keys(runs)) {
    const rs = runs[name];
    const f = (get) => us(rs.map(get));
    const many = rs[0].many16 ? [f((r) => r.many16.wall), f((r) => r.many16.cpu)] : ['', ''];
    console.log(`| ${name} | ${f((r) => r.awaited.p50)} | ${f((r) => r.awaited.p99)} | ${f((r) => r.awaited.cpu)} | ` +
      `${f((r) => r.all16.wall)} | ${f((r) => r.all16.cpu)} | ${many.join(' | ')} | ${f((r) => r.all256.wall)} | ${f((r) => r.all256.cpu)} |`);
  }
  console.log(`\n| client | figure | against | ratio, median (least..most of ${rounds} rounds) | anchor most often best | goal | met | ` +
    'against the anchor of the best median | met against it |');
  console.log('|---|---|---|---|---|---|---|---|---|');
  for (const name of clients) {
    const frugal = name.endsWith('lowLatency: false');
    for (const [figure, mine, theirs, which, goal, forCpus] of frugal ? [FRUGAL] : FIGURES) {
      const pool = anchors.filter((a) => which !== '(d)' || a.startsWith('(d)'));
      const ratios = [];
      const bests = {};
      for (let r = 0; r < rounds; r++) {
        const best = pool.reduce((x, y) => (theirs(runs[y][r]) < theirs(runs[x][r]) ? y : x));
        bests[best] = (bests[best] || 0) + 1;
        ratios.push(mine(runs[name][r]) / theirs(runs[best][r]));
      }
      // The best of each round is the least of several noisy figures, and
      // where anchors do the same (one thread of (b) works an awaited read,
      // whatever its count) that least is lower than any of them measures
      // typically. Against one anchor, the best by its median, the figure
      // has no such pull.
      const steady = pool.reduce((x, y) => (med(runs[y].map(theirs)) < med(runs[x].map(theirs)) ? y : x));
      const steadyRatios = runs[name].map((run, r) => mine(run) / theirs(runs[steady][r]));
      const often = Object.keys(bests).reduce((x, y) => (bests[y] > bests[x] ? y : x));
      const m = med(ratios);
      const ms = med(steadyRatios);
      const applies = forCpus.includes(label);
      const against = which === '(d)' ? 'best (d)' : frugal ? 'cheapest anchor' : 'best anchor';
      const spread = (xs) => `${fixed(med(xs))} (${fixed(Math.min(...xs))}..${fixed(Math.max(...xs))})`;
      console.log(`| ${name} | ${figure} | ${against} | ${spread(ratios)} | ` +
        `${often} | ${applies ? `<= ${goal}` : '(none here)'} | ${applies ? (m <= goal ? 'yes' : 'no') : ''} | ` +
        `${spread(steadyRatios)}, ${steady} | ${applies ? (ms <= goal ? 'yes' : 'no') : ''} |`);
    }
  }
}

async function main() {
  const rounds = Number(process.argv[2] || 7);
  const scale = Number(process.argv[3] || 1);
  let taskset = true;
  try {
    execFileSync('taskset', ['-c', '0', 'true']);
  } catch {
    taskset = false;
  }
  const cores = os.cpus().length;
  const serverCpu = process.env.BENCH_SERVER_CPU || String(1 % cores);
  const clientCpus = process.env.BENCH_CLIENT_CPUS ||
    Array.from({ length: cores }, (_, i) => String(i)).filter((i) => i !== serverCpu).join(',') || '0';
  const pin = (cpu, cmd, args) => (taskset ? ['taskset', ['-c', cpu, cmd, ...args]] : [cmd, args]);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-anchors-'));
  const socket = path.join(dir, 'anchors.uds');
  const [cmd, argv] = pin(serverCpu, path.join(build, 'tarvexd'), ['--quiet', '--socket', socket]);
  const daemon = spawn(cmd, argv, { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    await untilListening(daemon, { name: 'tarvexd', ms: 10000 });
    process.env.TARVEX_ADDON = process.env.TARVEX_ADDON || path.join(build, 'tarvex.node');
    const { TarvexInterface } = require('..');
    const t = new TarvexInterface();
    t.start(socket);
    for (const name of NAMES) t.write(name, '1234567890');
    t.stop();
    const own = path.join(build, 'tarvex.node');
    const contenders = [...Object.keys(CLIENTS).map((c) => [c, own]), ...Object.keys(ANCHORS).map((a) => [a, own])];
    const otherLib = process.env.BENCH_OTHER_LIB;
    const other = process.env.BENCH_OTHER_ADDON || (otherLib && own);
    if (other) contenders.push(...Object.keys(CLIENTS).map((c) => [`other ${c}`, path.resolve(other)]));
    const clients = contenders.map(([c]) => c).filter((c) => !(c in ANCHORS));
    console.log(`${rounds} rounds; tarvexd on CPU ${serverCpu}; per round each contender in a process of its own, ` +
      'taking turns; figures are medians over the rounds' + (other ? `; other: ${otherLib ? `lib ${otherLib}` : other}` : ''));
    for (const [label, cpus] of cpuSets(clientCpus)) {
      const runs = Object.fromEntries(contenders.map(([c]) => [c, []]));
      for (let r = 0; r < rounds; r++) {
        for (let i = 0; i < contenders.length; i++) {
          const [name, addon] = contenders[(r + i) % contenders.length];
          const [c, a] = pin(cpus, process.execPath, [__filename, '--child', name, socket, String(scale)]);
          const out = execFileSync(c, a, { encoding: 'utf8', env: { ...process.env, TARVEX_ADDON: addon } });
          runs[name].push(JSON.parse(out.trim()));
        }
      }
      report(label, cpus, rounds, runs, clients);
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
