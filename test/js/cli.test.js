'use strict';
// The tarvex command line against tarvexd.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const paths = require('./support/paths');
const { Daemon, startDaemon, tempDir } = require('./support/daemon');

const cli = path.join(paths.root, 'bin', 'tarvex.js');
const env = { ...process.env, TARVEX_ADDON: paths.addon };
const [node, ...nodeArgs] = paths.nodeCommand;
const OPEN_FAILED = "tarvex: Couldn't open connection to tarvex: ";
const USAGE_ERROR = /^tarvex: [^\n]+\ntry tarvex --help\n$/;

const RUN_TIMEOUT_MS = 60000;

// Runs the command to its end (killed after RUN_TIMEOUT_MS) and resolves to
// its exit code and output. Asynchronous, so that independent cases run side
// by side: under emulation each start of Node costs seconds.
function tarvex(args, options = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(node, [...nodeArgs, cli, ...args], { env, ...options });
    let out = '';
    let err = '';
    child.stdout?.setEncoding('utf8').on('data', (d) => (out += d));
    child.stderr?.setEncoding('utf8').on('data', (d) => (err += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), RUN_TIMEOUT_MS);
    child.once('error', reject);
    child.once('close', (code, signal) => {
      clearTimeout(timer);
      resolve(signal ? { signal, out, err } : { code, out, err });
    });
  });
}

const all = (list, f) => Promise.all(list.map(f));

// A running `tarvex watch`, its output collected, with bounded waits on it.
class Watch {
  constructor(args, extraEnv = {}) {
    this.out = '';
    this.err = '';
    this.child = spawn(node, [...nodeArgs, cli, 'watch', ...args], { env: { ...env, ...extraEnv } });
    this.child.stdout.setEncoding('utf8').on('data', (d) => (this.out += d));
    this.child.stderr.setEncoding('utf8').on('data', (d) => (this.err += d));
    this.exited = new Promise((resolve) => this.child.once('exit', (code, signal) => resolve({ code, signal })));
  }

  lines() {
    return this.out.split('\n').filter(Boolean);
  }

  async waitFor(test, what, ms = 10000) {
    const deadline = Date.now() + ms;
    while (!test() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
    assert.ok(test(), `${what}; out: ${this.out} err: ${this.err}`);
  }

  // The exit, or null if it takes longer than `ms`.
  async exit(ms = 10000) {
    let timer;
    const late = new Promise((resolve) => (timer = setTimeout(resolve, ms, null)));
    const result = await Promise.race([this.exited, late]);
    clearTimeout(timer);
    return result;
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
    await this.exited;
  }
}

describe('the tarvex command', () => {
  let daemon;
  const on = (...args) => tarvex([...args, '--socket', daemon.socket]);
  before(async () => {
    const dir = tempDir();
    fs.writeFileSync(path.join(dir, 'vars.json'), JSON.stringify({ speed: '10', mode: 'auto' }));
    daemon = await startDaemon(['--vars', path.join(dir, 'vars.json')]);
  });
  after(async () => daemon.stop());

  it('reads and writes variables, as text and as JSON', async () => {
    assert.deepEqual(await on('read', 'speed', 'mode'), { code: 0, out: '10\nauto\n', err: '' });
    assert.deepEqual(await on('write', 'speed', 'Förder 42'), { code: 0, out: '', err: '' });
    assert.deepEqual(await on('read', 'speed', '--json'), { code: 0, out: '{"speed":"Förder 42"}\n', err: '' });
    assert.deepEqual(await on('write', 'x', 'y', '--json'), { code: 0, out: '{"x":"y"}\n', err: '' });
    assert.deepEqual(await on('read', 'mode', '10', 'x', '--json'), {
      code: 1,
      out: '{"mode":"auto","x":"y"}\n',
      err: "tarvex: Couldn't read 10\n",
    });
  });

  it('keeps names that are keys of every JavaScript object apart from the object', async () => {
    const names = ['__proto__', 'constructor', 'toString', 'hasOwnProperty', 'valueOf'];
    const unknown = await on('read', ...names, '--json');
    assert.deepEqual(unknown, { code: 1, out: '{}\n', err: names.map((n) => `tarvex: Couldn't read ${n}\n`).join('') });
    await all(names, async (name) => {
      const written = await on('write', name, `v ${name}`, '--json');
      assert.deepEqual(written, { code: 0, out: `{${JSON.stringify(name)}:"v ${name}"}\n`, err: '' }, name);
    });
    const text = names.map((n) => `v ${n}\n`).join('');
    assert.deepEqual(await on('read', ...names), { code: 0, out: text, err: '' });
    const json = `{${names.map((n) => `${JSON.stringify(n)}:"v ${n}"`).join(',')}}\n`;
    assert.deepEqual(await on('read', ...names, '--json'), { code: 0, out: json, err: '' });
  });

  it('takes names and values that look like negative numbers as they are', async () => {
    const cases = [
      [['write', 't1', '-5'], 't1', '-5'],
      [['write', 't2', '-0.25'], 't2', '-0.25'],
      [['write', 't3', '-.5'], 't3', '-.5'],
      [['write', 't4', '-1e3'], 't4', '-1e3'],
      [['write', '-7', '-8'], '-7', '-8'],
      [['write', 't5', '--', '-x'], 't5', '-x'], // anything after "--"
      [['write', '--', '-y', '--json'], '-y', '--json'],
    ];
    await all(cases, async ([args]) => {
      assert.deepEqual(await tarvex(['--socket', daemon.socket, ...args]), { code: 0, out: '', err: '' }, args.join(' '));
    });
    const back = await tarvex(['--socket', daemon.socket, 'read', '--', ...cases.map(([, name]) => name)]);
    assert.deepEqual(back, { code: 0, out: cases.map(([, , value]) => `${value}\n`).join(''), err: '' });
  });

  it('warns when a value is too long for a read to return, and still writes it', async () => {
    const cases = [
      ['x'.repeat(49), false],
      ['é'.repeat(24) + 'x', false], // 49 bytes
      ['x'.repeat(50), true],
      ['é'.repeat(25), true], // 25 characters, 50 bytes
      ['x'.repeat(4000), true],
    ];
    await all(cases, async ([value, warns], i) => {
      const bytes = Buffer.byteLength(value);
      const r = await on('write', `long${i}`, value);
      assert.equal(r.code, 0, `${bytes} bytes`);
      const warning = `the value is ${bytes} bytes; a read returns at most 49, so reading long${i} will fail`;
      assert.equal(r.err, warns ? `tarvex: warning: ${warning}\n` : '', `${bytes} bytes`);
    });
    const back = await on('read', ...cases.map((_, i) => `long${i}`));
    assert.equal(back.code, 1);
    assert.equal(back.out, cases.filter(([, warns]) => !warns).map(([value]) => `${value}\n`).join(''));
    const refused = cases.map(([, warns], i) => (warns ? `tarvex: Couldn't read long${i}\n` : '')).join('');
    assert.equal(back.err, refused);
  });

  it('exits with the code of what went wrong, and one line on stderr', async () => {
    const cases = [
      [['read', 'nobody'], 1, "tarvex: Couldn't read nobody\n"],
      [['write', '', 'v'], 1, "tarvex: Couldn't write v to \n"],
    ];
    await all(cases, async ([args, code, err]) => {
      assert.deepEqual(await on(...args), { code, out: '', err }, args.join(' '));
    });
    const partial = await on('read', 'mode', 'nobody', '--json');
    assert.equal(partial.code, 1);
    assert.equal(partial.out, '{"mode":"auto"}\n');
  });

  it('adds to a failed open the reason it finds', async () => {
    const dir = tempDir();
    const stopped = await startDaemon([]);
    stopped.child.kill('SIGSTOP');
    try {
      const cases = [
        [path.join(dir, 'none.uds'), /none\.uds does not exist/],
        [dir, /is a folder, not a socket/],
        [path.join(dir, 'x'.repeat(120)), /the path is \d+ bytes long; a socket path holds at most 107/],
        [stopped.socket, /accepts connections on .* but did not answer/],
      ];
      await all(cases, async ([socket, reason]) => {
        const r = await tarvex(['read', 'speed', '--socket', socket], { env: { ...env, DV_IPC_NS_TIMEOUT_MS: '300' } });
        assert.equal(r.code, 3, socket);
        assert.equal(r.out, '');
        assert.ok(r.err.startsWith(OPEN_FAILED), r.err);
        assert.match(r.err.slice(OPEN_FAILED.length), reason);
        assert.equal(r.err.split('\n').length, 2, r.err); // one line
      });
    } finally {
      stopped.child.kill('SIGCONT');
      await stopped.stop();
    }
  });

  const asRoot = { skip: process.getuid() !== 0 && 'needs root, to run as another user' };
  it("tells a user outside the socket's group which user or group it needs", asRoot, async () => {
    const other = await startDaemon([]);
    const nobody = { uid: 65534, gid: 65534 };
    try {
      const folder = await tarvex(['read', 'speed', '--socket', other.socket], nobody);
      assert.equal(folder.code, 3);
      const self = `(you are ${nameOf(65534)})\n`;
      const closed = `permission denied: ${other.dir} belongs to root:root with mode 0700; entering it needs user root`;
      assert.equal(folder.err, `${OPEN_FAILED}${closed} ${self}`);
      fs.chmodSync(other.dir, 0o711);
      const socket = await tarvex(['read', 'speed', '--socket', other.socket], nobody);
      assert.equal(socket.code, 3);
      const denied =
        `permission denied: ${other.socket} belongs to root:root with mode 0660; ` +
        'connecting needs user root or group root';
      assert.equal(socket.err, `${OPEN_FAILED}${denied} ${self}`);
    } finally {
      await other.stop();
    }
  });

  it('refuses wrong usage with exit code 2, one line and a hint', async () => {
    const cases = [
      [],
      ['frobnicate'],
      ['read'],
      ['write', 'only-a-name'],
      ['write', 'a', 'b', 'c'],
      ['read', 'x', '--bogus'],
      ['read', 'x', '-x'],
      ['write', 'a', '-5x'],
      ['read', 'x', '--json=yes'],
      ['watch', 'x', '--interval', 'soon'],
      ['watch', 'x', '--interval', '5'],
      ['watch', 'x', '--interval', '1.5'],
      ['watch', 'x', '--interval', '-100'],
      ['read', 'x', '--socket'],
      ['read', 'x', '--socket', '--json'],
      ['read', 'x', '--socket', ''],
    ];
    await all(cases, async (args) => {
      const r = await tarvex(args);
      assert.equal(r.code, 2, args.join(' '));
      assert.match(r.err, USAGE_ERROR, args.join(' '));
      assert.equal(r.out, '', args.join(' '));
    });
  });

  it('prints its usage for -h and --help, and its version', async () => {
    await all([['--help'], ['-h'], ['read', 'x', '-h'], ['frobnicate', '--help']], async (args) => {
      const help = await tarvex(args);
      assert.equal(help.code, 0, args.join(' '));
      assert.match(help.out, /^Usage:\n[^]*tarvex watch NAME/, args.join(' '));
      assert.equal(help.err, '');
    });
    assert.deepEqual(await tarvex(['--version']), { code: 0, out: `${require('../../package.json').version}\n`, err: '' });
  });

  it('watches for changes and rides out a restart of the daemon', async () => {
    await on('write', 'speed', '10');
    const watch = new Watch(['speed', '--interval', '20', '--json', '--socket', daemon.socket]);
    const lines = () => watch.lines().map((l) => JSON.parse(l));
    try {
      await watch.waitFor(() => lines().length === 1, 'the first value');
      await on('write', 'speed', '11');
      await watch.waitFor(() => lines().length === 2, 'the change');
      await on('write', 'speed', '11'); // not a change
      await daemon.stop('SIGKILL');
      await watch.waitFor(() => watch.err.includes('Lost connection to tarvex'), 'the loss');
      daemon = new Daemon(daemon.socket, []);
      await daemon.start();
      await on('write', 'speed', '12');
      await watch.waitFor(() => lines().length === 3, 'the value after the restart');
      assert.deepEqual(lines().map((l) => [l.name, l.value]), [['speed', '10'], ['speed', '11'], ['speed', '12']]);
      assert.ok(lines().every((l) => !Number.isNaN(Date.parse(l.time))));
      assert.equal(watch.err.split('Lost connection to tarvex').length - 1, 1, watch.err); // reported once
      assert.match(watch.err, /connected again/);
      watch.child.kill('SIGINT');
      assert.deepEqual(await watch.exit(), { code: 0, signal: null });
    } finally {
      await watch.stop();
    }
  });

  it('waits for a daemon that is not there yet, saying so once', async () => {
    const socket = path.join(tempDir(), 'later.uds');
    const watch = new Watch(['mode', '--interval', '20', '--socket', socket]);
    let later;
    try {
      await watch.waitFor(() => watch.err.includes('waiting for the driver'), 'the wait');
      const absent = `${socket} does not exist (no driver has made its socket there)`;
      assert.equal(watch.err, `${OPEN_FAILED}${absent}; waiting for the driver\n`);
      await new Promise((r) => setTimeout(r, 500)); // a few tries of the back-off
      const vars = path.join(path.dirname(socket), 'vars.json');
      fs.writeFileSync(vars, JSON.stringify({ mode: 'manual' }));
      later = new Daemon(socket, ['--vars', vars]);
      await later.start();
      await watch.waitFor(() => watch.lines().length === 1, 'the value once the daemon is there');
      assert.match(watch.lines()[0], /^\S+ mode manual$/);
      assert.equal(watch.err.split('waiting for the driver').length - 1, 1, watch.err);
      assert.match(watch.err, /\ntarvex: connected\n$/);
      watch.child.kill('SIGTERM');
      assert.deepEqual(await watch.exit(), { code: 0, signal: null });
    } finally {
      await watch.stop();
      if (later) await later.stop();
    }
  });

  it('does not wait on a path that no socket can have', async () => {
    const r = await tarvex(['watch', 'mode', '--socket', path.join(tempDir(), 'x'.repeat(120))]);
    assert.equal(r.code, 3);
    assert.match(r.err, /^tarvex: Couldn't open connection to tarvex: the path is \d+ bytes long; [^\n]+\n$/);
  });

  it('stops at once on SIGINT and SIGTERM, even in a long sleep', async () => {
    for (const signal of ['SIGINT', 'SIGTERM']) {
      const watch = new Watch(['speed', '--interval', '30000', '--socket', daemon.socket]);
      try {
        await watch.waitFor(() => watch.lines().length === 1, 'the first value');
        watch.child.kill(signal);
        assert.deepEqual(await watch.exit(10000), { code: 0, signal: null }, signal); // not after the 30 s sleep
        assert.equal(watch.err, '', signal);
      } finally {
        await watch.stop();
      }
    }
  });

  it('stops at once on SIGINT even while a read waits on a hung driver', async () => {
    const hung = await startDaemon([]);
    // The library waits far longer than the test; the client gives up after 5 s.
    const watch = new Watch(['speed', '--interval', '20', '--socket', hung.socket], { DV_IPC_NS_TIMEOUT_MS: '600000' });
    try {
      await watch.waitFor(() => watch.err.includes("Couldn't read speed"), 'the first read');
      hung.child.kill('SIGSTOP');
      await new Promise((r) => setTimeout(r, 300)); // the next read is sent and waits
      watch.child.kill('SIGINT');
      assert.deepEqual(await watch.exit(4000), { code: 0, signal: null });
    } finally {
      await watch.stop();
      hung.child.kill('SIGCONT');
      await hung.stop();
    }
  });

  it('exits with code 1 and says so when its output cannot be written', async () => {
    const full = fs.openSync('/dev/full', 'w');
    try {
      const cases = [['read', 'speed'], ['read', 'speed', '--json'], ['write', 'a', 'b', '--json'], ['--help']];
      await all(cases, async (args) => {
        const r = await tarvex([...args, '--socket', daemon.socket], { stdio: ['ignore', full, 'pipe'] });
        assert.equal(r.code, 1, args.join(' '));
        assert.match(r.err, /^tarvex: cannot write the output: ENOSPC/, args.join(' '));
      });
    } finally {
      fs.closeSync(full);
    }
  });

  it('ends quietly with exit code 0 when its output is closed', async () => {
    await on('write', 'speed', 'first');
    const watch = new Watch(['speed', '--interval', '20', '--socket', daemon.socket]);
    try {
      await watch.waitFor(() => watch.lines().length === 1, 'the first value');
      watch.child.stdout.destroy(); // as `| head -1` does
      await on('write', 'speed', 'second'); // the next line finds no reader
      assert.deepEqual(await watch.exit(), { code: 0, signal: null });
      assert.equal(watch.err, '');
    } finally {
      await watch.stop();
    }
  });
});

function nameOf(uid) {
  const line = fs
    .readFileSync('/etc/passwd', 'utf8')
    .split('\n')
    .find((entry) => entry.split(':')[2] === String(uid));
  return line ? line.split(':')[0] : `uid ${uid}`;
}
