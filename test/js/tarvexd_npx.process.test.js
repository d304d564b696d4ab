'use strict';
// bin/tarvexd.js, what `npx tarvexd` runs: it finds the daemon the package
// carries for this machine, passes arguments through, hands signals on and
// exits as the daemon did.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const paths = require('./support/paths');
const { untilListening } = require('../../lib/listening');

const WAIT_MS = 10000;
const RACERS = 14;
// Fourteen wrappers and daemons start together on what may be two busy cores,
// under qemu (about 15 s there).
const RACE_WAIT_MS = 60000;

// A package-shaped folder: bin/, lib/ and, unless told otherwise, the
// daemon in standin/<platform>-<arch>/.
function makePackage(dir, { daemon = true } = {}) {
  for (const sub of ['bin', 'lib']) {
    fs.cpSync(path.join(paths.root, sub), path.join(dir, sub), { recursive: true });
  }
  const standIn = path.join(dir, 'standin', `${process.platform}-${process.arch}`);
  fs.mkdirSync(standIn, { recursive: true });
  if (daemon) fs.copyFileSync(paths.tarvexd, path.join(standIn, 'tarvexd'));
  return path.join(dir, 'bin', 'tarvexd.js');
}

function cleanEnv() {
  const env = { ...process.env };
  delete env.TARVEXD;
  return env;
}

function run(bin, args, env = cleanEnv()) {
  return spawnSync(paths.nodeCommand[0], [...paths.nodeCommand.slice(1), bin, ...args], {
    env,
    encoding: 'utf8',
    timeout: WAIT_MS,
  });
}

// Starts the wrapper with a daemon on `socket`; `listening` resolves once it
// listens. The daemon shares the wrapper's stdin, a pipe from this process, so
// it stops when that closes, even if the wrapper died and left it behind.
function startWrapper(bin, socket, startMs = WAIT_MS) {
  const args = [bin, '--socket', socket, '--quiet', '--stop-on-stdin-eof'];
  const child = spawn(paths.nodeCommand[0], [...paths.nodeCommand.slice(1), ...args], {
    env: cleanEnv(),
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const listening = untilListening(child, { name: 'tarvexd', ms: startMs });
  return { child, exited, listening };
}

function withTimeout(promise, what, ms = WAIT_MS) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} took over ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Ends what a test started, passed or not: closing stdin stops each daemon
// (orphaned or not); a wrapper still running after that is killed.
async function stopAll(wrappers) {
  for (const w of wrappers) w.child.stdin.destroy();
  await Promise.all(
    wrappers.map(async (w) => {
      try {
        await withTimeout(w.exited, 'stopping');
      } catch {
        w.child.kill('SIGKILL');
        await w.exited;
      }
    }),
  );
}

describe('npx tarvexd', () => {
  let tmp;
  let bin;
  before(() => {
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-bin-'));
    fs.mkdirSync(path.join(tmp, 'pkg'));
    bin = makePackage(path.join(tmp, 'pkg'));
  });
  after(() => fs.rmSync(tmp, { recursive: true, force: true }));

  // [arguments, exit code, what stdout or stderr must show]
  const cases = [
    [['--help'], 0, { stdout: /^Usage: tarvexd /m }],
    [['--no-such-option'], 2, { stderr: /no-such-option/ }],
    [['--vars', '/nonexistent/vars.json', '--socket', '/tmp/unused.uds'], 3, { stderr: /vars/ }],
  ];
  for (const [args, status, shows] of cases) {
    it(`passes ${args.join(' ')} through and exits with ${status}`, () => {
      const r = run(bin, args);
      assert.equal(r.status, status, r.stderr);
      for (const [stream, pattern] of Object.entries(shows)) assert.match(r[stream], pattern);
    });
  }

  it('hands SIGTERM to the daemon, which removes its socket and exits 0', async () => {
    const socket = path.join(tmp, 'term.uds');
    const w = startWrapper(bin, socket);
    try {
      await withTimeout(w.listening, 'starting');
      assert.ok(fs.statSync(socket).isSocket());
      w.child.kill('SIGTERM');
      assert.deepEqual(await withTimeout(w.exited, 'stopping'), { code: 0, signal: null });
      assert.equal(fs.existsSync(socket), false);
    } finally {
      await stopAll([w]);
    }
  });

  // On a busy machine the wrapper can be descheduled right after it starts the
  // daemon; a SIGTERM then must still reach the daemon rather than kill the
  // wrapper and orphan the daemon. Many at once make that window likely.
  it('hands on a SIGTERM sent the moment the daemon listens, with many starting at once', async () => {
    const wrappers = [];
    try {
      for (let i = 0; i < RACERS; i++) {
        const socket = path.join(tmp, `race-${i}.uds`);
        const w = startWrapper(bin, socket, RACE_WAIT_MS);
        w.socket = socket;
        wrappers.push(w);
      }
      const stopped = wrappers.map((w) =>
        w.listening.then(() => {
          w.child.kill('SIGTERM');
          return w.exited;
        }),
      );
      const results = await withTimeout(Promise.all(stopped), 'starting and stopping them all', RACE_WAIT_MS);
      for (const [i, result] of results.entries()) {
        assert.deepEqual(result, { code: 0, signal: null }, `wrapper ${i}`);
        assert.equal(fs.existsSync(wrappers[i].socket), false, `socket of wrapper ${i}`);
      }
    } finally {
      await stopAll(wrappers);
    }
  });

  it('dies of the signal that killed the daemon', async () => {
    const socket = path.join(tmp, 'kill.uds');
    const w = startWrapper(bin, socket);
    try {
      await withTimeout(w.listening, 'starting');
      // The wrapper is the only process the test started; its one child is the daemon.
      const children = fs.readFileSync(`/proc/${w.child.pid}/task/${w.child.pid}/children`, 'utf8').trim().split(/\s+/);
      assert.equal(children.length, 1);
      process.kill(Number(children[0]), 'SIGKILL');
      assert.deepEqual(await withTimeout(w.exited, 'stopping'), { code: null, signal: 'SIGKILL' });
    } finally {
      await stopAll([w]);
    }
  });

  it('runs the daemon TARVEXD names', () => {
    const env = { ...cleanEnv(), TARVEXD: '/bin/echo' };
    const r = run(bin, ['from', 'echo'], env);
    assert.equal(r.status, 0);
    assert.equal(r.stdout, 'from echo\n');
  });

  it('says which builds it has when there is none for this machine', () => {
    fs.mkdirSync(path.join(tmp, 'bare'));
    const bare = makePackage(path.join(tmp, 'bare'), { daemon: false });
    const r = run(bare, ['--help']);
    assert.equal(r.status, 1);
    assert.match(r.stderr, new RegExp(`no tarvexd for ${process.platform}-${process.arch} \\(it has: none\\)`));
    assert.match(r.stderr, /TARVEXD=/);
  });

  // The 32-bit ARM daemon is for ARMv7-A: an older core is told so, though the package has it.
  const armCases = [
    ['ARMv6', 6, /no tarvexd for linux-arm .*This CPU is ARMv6; the 32-bit ARM build needs ARMv7-A or newer/],
    ['ARMv7', 7, null],
    ['an unknown ARM version', undefined, null],
  ];
  for (const [what, armVersion, refused] of armCases) {
    it(`on ${what}, ${refused ? 'refuses' : 'takes'} the package's linux-arm daemon`, () => {
      const armDir = path.join(tmp, 'pkg', 'standin', 'linux-arm');
      fs.mkdirSync(armDir, { recursive: true });
      fs.writeFileSync(path.join(armDir, 'tarvexd'), '');
      const { tarvexdPath } = require(path.join(tmp, 'pkg', 'lib', 'native', 'daemon_path.js'));
      const facts = { platform: 'linux', arch: 'arm', armVersion, env: {} };
      if (refused) assert.throws(() => tarvexdPath(facts), { code: 'TARVEX_NO_BUILD', message: refused });
      else assert.equal(tarvexdPath(facts), path.join(armDir, 'tarvexd'));
    });
  }
});
