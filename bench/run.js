'use strict';
// Runs every benchmark in one go on this machine and prints tables a person
// can paste: latency against the floor, throughput against the floor's
// server, and memory. BENCH_SMOKE=1 only checks that everything still runs;
// BENCH_ONLY=latency,throughput,memory,client,cpu,pool,anchors,share picks sections.
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const root = path.join(__dirname, '..');
const build = path.resolve(root, process.env.TARVEX_BUILD_DIR || 'build');
const bin = (name) => path.join(build, 'bench', name);
const smoke = process.env.BENCH_SMOKE === '1';
const N = smoke ? 2000 : 20000; // round trips per latency measurement
const ROUNDS = smoke ? 1 : 25; // latency runs alternate between the contenders
const LOAD_SECONDS = smoke ? 0.2 : 2;
const LOAD_ROUNDS = smoke ? 1 : 5;
const LOAD_CLIENTS = [1, 8, 64, 512];
const MEMORY = smoke ? [20000, 10000, 5000] : [1000000, 200000, 100000];
const DAEMON_VARS = smoke ? 1000 : 100000;
const UNREAD = smoke ? [200, 600, 0.5] : [4000, 600, 2]; // clients, reads each, seconds
const SERVER_START_MS = 10000;
const CLIENT_PARALLEL = 8;
const GAP_CALLS = 64;
const GAP_LATENCY_MS = 500;
const GAP_SECONDS = smoke ? 1.2 : 5;
const CPU_RUN = smoke ? ['1', '2000'] : ['15', '20000']; // rounds, awaited reads per contender and round
const POOL_RUN = smoke ? ['1', '50'] : ['15', '500']; // rounds, batches of 16 per contender and round
const ANCHOR_RUN = smoke ? ['1', '0.05'] : ['7', '1']; // rounds, scale of the calls per contender and round
const SHARE_RUN = smoke ? ['64', '2'] : ['512', '5']; // clients in the loaded process, tries of the other

// Servers on one core, latency clients on the others, the same for every
// contender: the scheduler putting a client on the server's core is noise,
// not cost. Clients get all the other cores, since Node brings helper threads.
const cores = os.cpus().length;
const hasTaskset = (() => {
  try {
    execFileSync('taskset', ['-c', '0', 'true']);
    return true;
  } catch {
    return false;
  }
})();
// BENCH_SERVER_CPU and BENCH_CLIENT_CPUS move them, for a machine shared with other work.
const SERVER_CPU = process.env.BENCH_SERVER_CPU || String(1 % cores);
const CLIENT_CPU = process.env.BENCH_CLIENT_CPUS ||
  Array.from({ length: cores }, (_, i) => String(i)).filter((i) => i !== SERVER_CPU).join(',') || '0';
const pinned = (cpu, command, args) => (hasTaskset ? ['taskset', ['-c', String(cpu), command, ...args]] : [command, args]);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-bench-'));
const started = [];

// Resolves once the server says it listens; gives up after SERVER_START_MS.
function server(command, args, socket) {
  return new Promise((resolve, reject) => {
    const [cmd, argv] = pinned(SERVER_CPU, command, [...args, socket]);
    const child = spawn(cmd, argv, { stdio: ['ignore', 'pipe', 'inherit'] });
    started.push(child);
    const timer = setTimeout(() => reject(new Error(`${command} did not start`)), SERVER_START_MS);
    child.stdout.on('data', (d) => {
      if (!d.toString().includes('listening on')) return;
      clearTimeout(timer);
      resolve(child);
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${command} exited with ${code}`));
    });
  });
}

function jsonLines(command, args, cpu = null, env = {}) {
  const [cmd, argv] = cpu === null ? [command, args] : pinned(cpu, command, args);
  const out = execFileSync(cmd, argv, { encoding: 'utf8', maxBuffer: 1 << 24, env: { ...process.env, ...env } });
  return out.trim().split('\n').map((l) => JSON.parse(l));
}

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const us = (ns) => (ns / 1000).toFixed(2);
const ratio = (a, b) => (a / b).toFixed(3);
const rssOf = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;
const mib = (bytes) => (bytes / 1048576).toFixed(2);

function table(title, head, rows) {
  console.log(`\n${title}\n`);
  console.log(`| ${head.join(' | ')} |`);
  console.log(`|${head.map(() => '---').join('|')}|`);
  for (const r of rows) console.log(`| ${r.join(' | ')} |`);
}

async function latency(floorSocket, daemonSocket) {
  const runs = {
    'raw read': [], 'lib read': [], 'lib write': [], 'js read': [], 'js write': [], 'client read': [], 'client write': [],
  };
  const add = (lines) => lines.forEach((l) => runs[`${l.mode} ${l.op}`].push(l));
  const contenders = [
    () => jsonLines(bin('latency'), ['raw', floorSocket, String(N)], CLIENT_CPU),
    () => jsonLines(bin('latency'), ['lib', daemonSocket, String(N)], CLIENT_CPU),
    () => jsonLines(process.execPath, [path.join(__dirname, 'js_latency.js'), daemonSocket, String(N)], CLIENT_CPU),
    () => jsonLines(process.execPath, [path.join(__dirname, 'js_client_latency.js'), daemonSocket, String(N)], CLIENT_CPU),
  ];
  // Each round starts with another contender, so none always runs first.
  for (let r = 0; r < ROUNDS; r++) {
    for (let i = 0; i < contenders.length; i++) add(contenders[(r + i) % contenders.length]());
  }
  const m = (key, field) => median(runs[key].map((l) => l[field]));
  const floor = m('raw read', 'median_ns');
  const rows = [
    ['floor: raw C client, floor server', 'read-sized', 'raw read'],
    ['C library, tarvexd', 'read', 'lib read'],
    ['C library, tarvexd', 'write', 'lib write'],
    ['JavaScript TarvexInterface, tarvexd', 'read', 'js read'],
    ['JavaScript TarvexInterface, tarvexd', 'write', 'js write'],
    ['JavaScript TarvexClient (awaited), tarvexd', 'read', 'client read'],
    ['JavaScript TarvexClient (awaited), tarvexd', 'write', 'client write'],
  ].map(([who, op, key]) => [who, op, us(m(key, 'median_ns')), us(m(key, 'p99_ns')), ratio(m(key, 'median_ns'), floor)]);
  table(`Latency of one sequential round trip (${ROUNDS} x ${N} calls each, medians of the runs)`,
    ['client and server', 'operation', 'median µs', 'p99 µs', 'median / floor'], rows);
  table('TarvexClient against TarvexInterface, same daemon, same runs (goal: read at most 1.25x)',
    ['operation', 'TarvexInterface median µs', 'TarvexClient median µs', 'TarvexClient / TarvexInterface'],
    ['read', 'write'].map((op) => [op, us(m(`js ${op}`, 'median_ns')), us(m(`client ${op}`, 'median_ns')),
      ratio(m(`client ${op}`, 'median_ns'), m(`js ${op}`, 'median_ns'))]));
  const [binding] = jsonLines(process.execPath, [path.join(__dirname, 'js_binding_cost.js'), String(N * 10)], CLIENT_CPU);
  table('The JavaScript binding alone, beside a fake library that answers from memory (no I/O)',
    ['operation', 'ns per call', 'share of the floor round trip'],
    [['read', binding.read_ns.toFixed(0), `${((100 * binding.read_ns) / floor).toFixed(1)} %`],
      ['write', binding.write_ns.toFixed(0), `${((100 * binding.write_ns) / floor).toFixed(1)} %`]]);
}

async function throughput(floorSocket, daemonSocket) {
  const rows = [];
  for (const clients of LOAD_CLIENTS) {
    const floor = [];
    const daemon = [];
    for (let r = 0; r < LOAD_ROUNDS; r++) {
      floor.push(jsonLines(bin('load'), [floorSocket, String(clients), String(LOAD_SECONDS)])[0].ops_per_s);
      daemon.push(jsonLines(bin('load'), [daemonSocket, String(clients), String(LOAD_SECONDS)])[0].ops_per_s);
    }
    rows.push([clients, median(floor), median(daemon), ratio(median(daemon), median(floor))]);
  }
  table(`Throughput: concurrent clients, each sequential reads through the library ` +
    `(medians of ${LOAD_ROUNDS} alternating runs of ${LOAD_SECONDS} s)`,
    ['clients', 'floor server ops/s', 'tarvexd ops/s', 'tarvexd / floor'], rows);
}

// The addon's memory is measured twice: as Node runs by default, and with one
// malloc arena (MALLOC_ARENA_MAX=1). By default V8's helper threads each get
// an arena of their own, which grows and shrinks as they compile and collect,
// and moves RSS by a few MiB; with one arena what is left is memory kept.
async function memory(daemonSocket) {
  const [calls, warmup, step] = MEMORY;
  const args = ['--expose-gc', path.join(__dirname, 'js_memory.js'), daemonSocket, ...MEMORY.map(String)];
  const [plain] = jsonLines(process.execPath, args);
  const [oneArena] = jsonLines(process.execPath, args, null, { MALLOC_ARENA_MAX: '1' });
  const fresh = await server(path.join(build, 'tarvexd'), ['--quiet', '--socket'], path.join(dir, 'mem.uds'));
  const before = rssOf(fresh.pid);
  execFileSync(bin('fill'), [path.join(dir, 'mem.uds'), String(DAEMON_VARS)]);
  const after = rssOf(fresh.pid);
  const growth = (xs) => `${mib(xs[xs.length - 1] - xs[0])} MiB`;
  const spread = (xs) => `${mib(Math.min(...xs))} to ${mib(Math.max(...xs))} MiB`;
  const rows = [];
  for (const [label, run] of [['default', plain], ['one malloc arena', oneArena]]) {
    rows.push([`Node, ${label}: RSS growth over ${calls} read+write calls, last sample minus first`, growth(run.rss)]);
    rows.push([`Node, ${label}: RSS range of the samples`, spread(run.rss)]);
    rows.push([`Node, ${label}: V8 heap used growth`, growth(run.heapUsed)]);
    rows.push([`Node, ${label}: external memory growth`, growth(run.external)]);
  }
  rows.push([`tarvexd RSS, empty`, `${mib(before)} MiB`]);
  rows.push([`tarvexd RSS holding ${DAEMON_VARS} variables`, `${mib(after)} MiB`]);
  // Clients that pipeline reads of the largest value and read nothing: what
  // the daemon holds for them is bounded, and given back once they leave.
  const [clients, reads, seconds] = UNREAD;
  const greedy = await server(path.join(build, 'tarvexd'),
    ['--quiet', '--max-clients-per-user', '4096', '--socket'], path.join(dir, 'unread.uds'));
  const [unread] = jsonLines(bin('unread_replies'),
    [path.join(dir, 'unread.uds'), String(greedy.pid), String(clients), String(reads), String(seconds)]);
  greedy.kill('SIGTERM');
  rows.push([`tarvexd RSS, ${unread.connected} clients each sending ${reads} reads of a 4095-byte value ` +
    'and reading nothing: before, peak, after they left',
  `${mib(unread.rss_before)}, ${mib(unread.rss_peak)}, ${mib(unread.rss_after)} MiB`]);
  table(`Memory (Node: ${warmup} warm-up calls, then a sample every ${step} calls, each after a full GC)`,
    ['what', 'figure'], rows);
}

// TarvexClient: several clients in one process against the C load generator,
// the event loop with many slow calls in flight, and memory over many calls.
async function client(daemonSocket) {
  const c = [];
  const js = [];
  const anchor = [];
  const throughput = (into, mode) => () => into.push(jsonLines(process.execPath, [path.join(__dirname, 'js_client_throughput.js'),
    daemonSocket, String(CLIENT_PARALLEL), String(LOAD_SECONDS), ...mode])[0].ops_per_s);
  const runs = [
    () => c.push(jsonLines(bin('load'), [daemonSocket, String(CLIENT_PARALLEL), String(LOAD_SECONDS)])[0].ops_per_s),
    throughput(js, []),
    throughput(anchor, ['anchor']),
  ];
  // Each round starts with the next one.
  for (let r = 0; r < LOAD_ROUNDS; r++) for (let i = 0; i < runs.length; i++) runs[(r + i) % runs.length]();
  const ratios = js.map((ops, r) => ops / c[r]);
  const anchorRatios = anchor.map((ops, r) => ops / c[r]);
  const toAnchor = js.map((ops, r) => ops / anchor[r]);
  const ratio = (xs) => `${median(xs).toFixed(3)} (${Math.min(...xs).toFixed(3)}..${Math.max(...xs).toFixed(3)})`;
  table(`TarvexClient throughput: ${CLIENT_PARALLEL} clients in one Node process against the C load generator ` +
    `with ${CLIENT_PARALLEL} clients, and anchor (b) with ${CLIENT_PARALLEL} threads and as many readers in its place, ` +
    `tarvexd (medians of ${LOAD_ROUNDS} alternating rounds of ${LOAD_SECONDS} s; goal: TarvexClient's ratio at least ` +
    "0.95x (b)'s)",
  ['C library ops/s', 'TarvexClient ops/s', '(b) ops/s', 'TarvexClient / C', '(b) / C', 'TarvexClient / (b), per round (goal at least 0.95)'],
  [[median(c), median(js), median(anchor), ratio(ratios), ratio(anchorRatios), ratio(toAnchor)]]);

  const slowSocket = path.join(dir, 'slow.uds');
  const slow = await server(path.join(build, 'tarvexd'), ['--quiet', '--latency', String(GAP_LATENCY_MS), '--socket'], slowSocket);
  const [gap] = jsonLines(process.execPath, [path.join(__dirname, 'js_client_gap.js'), slowSocket, String(GAP_CALLS),
    String(GAP_CALLS), String(GAP_SECONDS)]);
  slow.kill('SIGTERM');
  table(`Event loop: largest gap between ticks of a 5 ms timer over ${GAP_SECONDS} s, ${GAP_CALLS} clients each with a ` +
    `read in flight against tarvexd --latency ${GAP_LATENCY_MS} (goal below 20 ms)`,
  ['what', 'figure'], [
    ['largest gap, nothing in flight', `${gap.idle_gap_ms.toFixed(2)} ms`],
    [`largest gap, ${gap.peak_in_flight} calls in flight`, `${gap.busy_gap_ms.toFixed(2)} ms`],
    ['calls answered meanwhile', gap.answered],
  ]);

  // Promises make garbage fast enough that V8 grows its young generation to
  // its limit (about 32 MiB) during the run, which RSS shows and heapTotal
  // explains; with that generation capped at 1 MiB, RSS shows what is kept.
  const [calls, warmup, step] = MEMORY;
  const script = [path.join(__dirname, 'js_client_memory.js'), daemonSocket, ...MEMORY.map(String)];
  const [plain] = jsonLines(process.execPath, ['--expose-gc', ...script]);
  const [smallYoung] = jsonLines(process.execPath, ['--expose-gc', '--max-semi-space-size=1', ...script]);
  const growth = (xs) => `${mib(xs[xs.length - 1] - xs[0])} MiB`;
  const spread = (xs) => `${mib(Math.min(...xs))} to ${mib(Math.max(...xs))} MiB`;
  const rows = [];
  for (const [label, run] of [['default', plain], ['young generation capped at 1 MiB', smallYoung]]) {
    rows.push([`${label}: RSS growth over ${calls} calls, last sample minus first`, growth(run.rss)]);
    rows.push([`${label}: RSS range of the samples`, spread(run.rss)]);
    rows.push([`${label}: V8 heap committed (heapTotal) growth`, growth(run.heapTotal)]);
    rows.push([`${label}: V8 heap used growth`, growth(run.heapUsed)]);
    rows.push([`${label}: external memory growth`, growth(run.external)]);
  }
  table(`TarvexClient memory (${warmup} warm-up calls, then a sample every ${step} calls, each after a full GC)`,
    ['what', 'figure'], rows);
}

// The two programs start their own tarvexd and print their own tables.
function ownTable(title, script, args) {
  console.log(`\n${title}\n`);
  const out = execFileSync(process.execPath, [path.join(__dirname, script), ...args], { encoding: 'utf8', maxBuffer: 1 << 24 });
  process.stdout.write(out);
}

function cpu() {
  ownTable('TarvexClient awaited reads against TarvexInterface reads: median latency and process CPU per call ' +
    '(goal: latency at most 1.10x; CPU is held to the anchors, below)', 'js_client_cpu.js', CPU_RUN);
}

function pool() {
  ownTable('Calls in parallel on one TarvexClient (its default connections): 16 reads at once and readMany of 16, against 16 ' +
    'awaited reads (goals: Promise.all at most 0.35x, readMany at most 0.3x)', 'js_client_pool.js', POOL_RUN);
}

function anchors() {
  ownTable('TarvexClient against the non-blocking designs written in its place (bench/anchors/): client ' +
    'process on 1 CPU, 2 CPUs and all of them, each figure against the best anchor of its round', 'js_anchors.js', ANCHOR_RUN);
}

function share() {
  ownTable('Many clients in one service leave the driver to the same user\'s other processes', 'js_client_share.js', SHARE_RUN);
}

async function main() {
  const floorSocket = path.join(dir, 'floor.uds');
  const daemonSocket = path.join(dir, 'tarvexd.uds');
  await server(bin('floor_server'), [], floorSocket);
  await server(path.join(build, 'tarvexd'), ['--quiet', '--socket'], daemonSocket);
  console.log(`tarvex benchmarks, ${new Date().toISOString().slice(0, 10)}, ${os.cpus().length} cores, ` +
    `${os.cpus()[0].model.trim()}, Node ${process.version}` +
    (hasTaskset ? `, servers on CPU ${SERVER_CPU}, latency clients on CPUs ${CLIENT_CPU}` : '') +
    (smoke ? ' (smoke run: figures mean nothing)' : ''));
  const only = (process.env.BENCH_ONLY || 'latency,throughput,memory,client,cpu,pool,anchors,share').split(',');
  if (only.includes('latency')) await latency(floorSocket, daemonSocket);
  if (only.includes('throughput')) await throughput(floorSocket, daemonSocket);
  if (only.includes('memory')) await memory(daemonSocket);
  if (only.includes('client')) await client(daemonSocket);
  if (only.includes('cpu')) cpu();
  if (only.includes('pool')) pool();
  if (only.includes('anchors')) anchors();
  if (only.includes('share')) share();
}

main()
  .catch((error) => {
    console.error(error);
    process.exitCode = 1;
  })
  .finally(() => {
    for (const child of started) child.kill('SIGTERM');
    fs.rmSync(dir, { recursive: true, force: true });
  });
