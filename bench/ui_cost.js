'use strict';
// What `tarvex ui` costs on a device: its CPU (share of one core) and memory
// with 100 variables each changing 10 times a second, read every 100 ms,
// with no page open and with 3 pages (event streams) open. Runs alone:
//   node bench/ui_cost.js [SECONDS]        (default 20; BENCH_SMOKE=1: 3)
// TARVEX_NODE runs the command under another Node (e.g. "qemu-arm -L SYSROOT
// SYSROOT/usr/bin/node"), TARVEX_BUILD_DIR names the build of its addon;
// the daemon is the host's build/tarvexd (or TARVEXD).
const { spawn } = require('child_process');
const fs = require('fs');
const http = require('http');
const net = require('net');
const os = require('os');
const path = require('path');
const { untilListening } = require('../lib/listening');

const root = path.join(__dirname, '..');
const build = path.resolve(root, process.env.TARVEX_BUILD_DIR || 'build');
const tarvexd = process.env.TARVEXD || path.join(root, 'build', 'tarvexd');
const nodeCommand = (process.env.TARVEX_NODE || process.execPath).split(' ').filter(Boolean);
const VARIABLES = 100;
const CHANGES_PER_SECOND = 10;
const PAGES = 3;
const WARM_UP_MS = 3000;
const NAMES = Array.from({ length: VARIABLES }, (_, i) => `bench.ui.${String(i).padStart(3, '0')}`);
const TICKS_PER_SECOND = 100; // USER_HZ, the unit of /proc's times on Linux

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// utime + stime of a process, in seconds; its resident memory now and at most, in KiB.
function usage(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const cpu = (Number(fields[11]) + Number(fields[12])) / TICKS_PER_SECOND;
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(status)[1]);
  return { cpu, rss: kib('VmRSS'), peak: kib('VmHWM') };
}

// Every variable set to a new value CHANGES_PER_SECOND times a second, pipelined.
function feed(control) {
  const socket = net.createConnection(control);
  socket.on('data', () => {});
  socket.on('error', () => {});
  let round = 0;
  const timer = setInterval(() => {
    round++;
    socket.write(NAMES.map((name) => `set ${name} ${round}\n`).join(''));
  }, 1000 / CHANGES_PER_SECOND);
  return () => {
    clearInterval(timer);
    socket.destroy();
  };
}

// A page's event stream; counts the changes it is given.
function openPage(url) {
  const page = { changes: 0, request: null };
  page.request = http.get(url.replace('/?', '/api/events?'), (res) => {
    res.setEncoding('utf8');
    res.on('data', (text) => {
      for (const m of text.matchAll(/"name":/g)) if (m) page.changes++;
    });
  });
  page.request.on('error', () => {});
  return page;
}

async function measure(pid, ms) {
  const before = usage(pid);
  const t0 = performance.now();
  let rssMax = 0;
  for (const end = Date.now() + ms; Date.now() < end; ) {
    await sleep(500);
    rssMax = Math.max(rssMax, usage(pid).rss);
  }
  const after = usage(pid);
  const wall = (performance.now() - t0) / 1000;
  return { cpuPercent: (100 * (after.cpu - before.cpu)) / wall, rssKiB: rssMax, peakKiB: after.peak };
}

async function main() {
  const seconds = Number(process.argv[2] || (process.env.BENCH_SMOKE ? 3 : 20));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-ui-bench-'));
  const socket = path.join(dir, 's.uds');
  const control = path.join(dir, 'c.uds');
  const vars = path.join(dir, 'vars.json');
  fs.writeFileSync(vars, JSON.stringify(Object.fromEntries(NAMES.map((n) => [n, '0']))));
  const daemon = spawn(tarvexd, ['--quiet', '--socket', socket, '--control', control, '--vars', vars], { stdio: ['ignore', 'pipe', 'inherit'] });
  let ui = null;
  let stopFeed = () => {};
  const pages = [];
  try {
    await untilListening(daemon, { name: 'tarvexd', ms: 10000 });
    const env = { ...process.env, TARVEX_ADDON: path.join(build, 'tarvex.node') };
    ui = spawn(nodeCommand[0], [...nodeCommand.slice(1), path.join(root, 'bin', 'tarvex.js'), 'ui', '--socket', socket, '--interval', '100', ...NAMES], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    const url = await new Promise((resolve, reject) => {
      let out = '';
      ui.stdout.setEncoding('utf8');
      ui.stdout.on('data', (text) => {
        out += text;
        const line = /^(http:\S+)\n/.exec(out);
        if (line) resolve(line[1]);
      });
      ui.once('exit', (code) => reject(new Error(`tarvex ui exited with ${code}`)));
      setTimeout(() => reject(new Error('tarvex ui printed no URL within 120 s')), 120000).unref();
    });
    stopFeed = feed(control);
    await sleep(WARM_UP_MS);
    const ms = seconds * 1000;
    const noPages = await measure(ui.pid, ms);
    for (let i = 0; i < PAGES; i++) pages.push(openPage(url));
    await sleep(WARM_UP_MS);
    const counted = pages.map((p) => p.changes);
    const daemonBefore = usage(daemon.pid).cpu;
    const withPages = await measure(ui.pid, ms);
    const daemonCpu = (100 * (usage(daemon.pid).cpu - daemonBefore)) / seconds;
    const delivered = pages.map((p, i) => Math.round((p.changes - counted[i]) / seconds));
    const runtime = process.env.TARVEX_NODE ? `${nodeCommand[0]} ${path.basename(build)}` : `node ${process.version} ${process.arch}`;
    console.log(`tarvex ui, ${VARIABLES} variables changing ${CHANGES_PER_SECOND}/s, read every 100 ms, ${seconds} s each, ${runtime}`);
    console.log('| pages | CPU (% of one core) | RSS (max seen) | RSS peak | changes per page per s |');
    console.log('|---|---|---|---|---|');
    const row = (n, r, d) => console.log(`| ${n} | ${r.cpuPercent.toFixed(1)} | ${(r.rssKiB / 1024).toFixed(1)} MiB | ${(r.peakKiB / 1024).toFixed(1)} MiB | ${d} |`);
    row(0, noPages, '-');
    row(PAGES, withPages, delivered.join(', '));
    console.log(`tarvexd meanwhile: ${daemonCpu.toFixed(1)} % of one core`);
  } finally {
    stopFeed();
    for (const p of pages) p.request.destroy();
    if (ui && ui.exitCode === null) ui.kill('SIGTERM');
    daemon.kill('SIGTERM');
    await sleep(300);
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
