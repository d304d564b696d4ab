'use strict';
// The tarvex command line against tarvexd.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('child_process');
const fs = require('fs');
const net = require('net');
const path = require('path');
const paths = require('./support/paths');
// The command's own daemon is killed and started again on its socket: beyond tarvex/testing.
const { Daemon, startDaemon, tempDir } = require('./support/daemon');
const { startSimulator } = require('./support/simulator');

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
      err: '{"error":"Couldn\'t read 10: no such variable (status -2)","code":"ERR_TARVEX_FAILED","status":-2}\n',
    });
  });

  it('keeps names that are keys of every JavaScript object apart from the object', async () => {
    const names = ['__proto__', 'constructor', 'toString', 'hasOwnProperty', 'valueOf'];
    const unknown = await on('read', ...names, '--json');
    const notFound = names
      .map((n) => `${JSON.stringify({ error: `Couldn't read ${n}: no such variable (status -2)`, code: 'ERR_TARVEX_FAILED', status: -2 })}\n`)
      .join('');
    assert.deepEqual(unknown, { code: 1, out: '{}\n', err: notFound });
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
      // With --json the warning is a JSON object on stderr, as an error is.
      const json = await on('write', `long${i}`, value, '--json');
      assert.deepEqual(json, { code: 0, out: `${JSON.stringify({ [`long${i}`]: value })}\n`, err: warns ? `${JSON.stringify({ warning })}\n` : '' });
    });
    const back = await on('read', ...cases.map((_, i) => `long${i}`));
    assert.equal(back.code, 1);
    assert.equal(back.out, cases.filter(([, warns]) => !warns).map(([value]) => `${value}\n`).join(''));
    const tooLong = 'the value is longer than a read can return (49 bytes) (status -7)';
    const refused = cases.map(([, warns], i) => (warns ? `tarvex: Couldn't read long${i}: ${tooLong}\n` : '')).join('');
    assert.equal(back.err, refused);
  });

  it('exits with the code of what went wrong, and one line on stderr', async () => {
    const cases = [
      [['read', 'nobody'], 1, "tarvex: Couldn't read nobody: no such variable (status -2)\n"],
      [['write', '', 'v'], 1, "tarvex: Couldn't write v to : the driver refuses the name (empty, or holding a NUL byte) (status -3)\n"],
      [['read', 'n'.repeat(256)], 1, `tarvex: Couldn't read ${'n'.repeat(256)}: name too long (over 255 bytes) (status -4)\n`],
      [['write', 'big', 'v'.repeat(4096)], 1,
        'tarvex: warning: the value is 4096 bytes; a read returns at most 49, so reading big will fail\n' +
        `tarvex: Couldn't write ${'v'.repeat(4096)} to big: value too long (over 4095 bytes) (status -5)\n`],
    ];
    await all(cases, async ([args, code, err]) => {
      assert.deepEqual(await on(...args), { code, out: '', err }, args.join(' '));
    });
    const partial = await on('read', 'mode', 'nobody', '--json');
    assert.equal(partial.code, 1);
    assert.equal(partial.out, '{"mode":"auto"}\n');
    assert.deepEqual(JSON.parse(partial.err), {
      error: "Couldn't read nobody: no such variable (status -2)",
      code: 'ERR_TARVEX_FAILED',
      status: -2,
    });
  });

  it('ends a call the driver does not answer after --timeout, with exit code 5', async () => {
    const hung = await startSimulator();
    // The library alone would wait ten minutes.
    const slow = { env: { ...env, DV_IPC_NS_TIMEOUT_MS: '600000' } };
    process.kill(hung.pid, 'SIGSTOP');
    try {
      const cases = [
        [['read', 'speed'], "tarvex: the driver did not answer within 500 ms\n"],
        [['write', 'speed', '1'], "tarvex: the driver did not answer within 500 ms\n"],
        [['read', 'speed', '--json'], '{"error":"the driver did not answer within 500 ms","code":"ERR_TARVEX_TIMEOUT"}\n'],
      ];
      await all(cases, async ([args, err]) => {
        const r = await tarvex([...args, '--timeout', '500', '--socket', hung.path], slow);
        assert.deepEqual({ code: r.code, err: r.err }, { code: 5, err }, args.join(' '));
      });
      const doctor = await tarvex(['doctor', '--timeout', '500', '--socket', hung.path], slow);
      assert.equal(doctor.code, 5, doctor.out);
      assert.match(doctor.out, /^driver +FAIL +the driver did not answer within 500 ms$/m);
    } finally {
      process.kill(hung.pid, 'SIGCONT');
      await hung.stop();
    }
  });

  it('checks the whole setup with doctor, as text and as JSON', async () => {
    const good = await tarvex(['doctor', '--socket', daemon.socket]);
    assert.equal(good.code, 0, good.out + good.err);
    assert.match(good.out, /^platform +ok +linux /m);
    assert.match(good.out, /^library +ok +\/\S+\/libDUVA_IPC_NS_API\.so: SONAME libDUVA_IPC_NS_API\.so, [^\n]*exports all four functions$/m);
    assert.ok(good.out.includes(`socket      ok    ${daemon.socket}: a socket of `), good.out);
    assert.match(good.out, /^driver +ok +answers on \S+: a read of tarvex-doctor-probe took [\d.]+ ms \(no such variable \(status -2\)\)$/m);
    assert.match(good.out, /\nall is well\n$/);
    const json = JSON.parse((await tarvex(['doctor', '--json', '--socket', daemon.socket])).out);
    assert.equal(json.ok, true);
    assert.deepEqual(json.checks.map((c) => c.name), ['platform', 'addon', 'library', 'environment', 'socket', 'driver']);
    const library = json.checks.find((c) => c.name === 'library').details;
    assert.deepEqual(library.lacks, []);
    assert.equal(library.soname, 'libDUVA_IPC_NS_API.so');

    const none = path.join(tempDir(), 'none.uds');
    const broken = await tarvex(['doctor', '--socket', none]);
    assert.equal(broken.code, 3);
    assert.ok(broken.out.includes(`socket      FAIL  ${none} does not exist`), broken.out);
    assert.match(broken.out, /^ +fix: start the driver on /m);
    assert.match(broken.out, /\nnot well: socket\n$/);
  });

  it('adds to a failed open the reason it finds', async () => {
    const dir = tempDir();
    const stopped = await startSimulator();
    process.kill(stopped.pid, 'SIGSTOP');
    try {
      const cases = [
        [path.join(dir, 'none.uds'), /none\.uds does not exist/],
        [dir, /is a folder, not a socket/],
        [path.join(dir, 'x'.repeat(120)), /the path is \d+ bytes long; a socket path holds at most 107/],
        [stopped.path, /accepts connections on .* but did not answer/],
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
      process.kill(stopped.pid, 'SIGCONT');
      await stopped.stop();
    }
  });

  const asRoot = { skip: process.getuid() !== 0 && 'needs root, to run as another user' };
  it("tells a user outside the socket's group which user or group it needs", asRoot, async () => {
    const other = await startSimulator();
    const nobody = { uid: 65534, gid: 65534 };
    try {
      const folder = await tarvex(['read', 'speed', '--socket', other.path], nobody);
      assert.equal(folder.code, 3);
      const self = `(you are ${nameOf(65534)})\n`;
      const closed = `permission denied: ${path.dirname(other.path)} belongs to root:root with mode 0700; entering it needs user root`;
      assert.equal(folder.err, `${OPEN_FAILED}${closed} ${self}`);
      fs.chmodSync(path.dirname(other.path), 0o711);
      const socket = await tarvex(['read', 'speed', '--socket', other.path], nobody);
      assert.equal(socket.code, 3);
      const denied =
        `permission denied: ${other.path} belongs to root:root with mode 0660; ` +
        'connecting needs user root or group root';
      assert.equal(socket.err, `${OPEN_FAILED}${denied} ${self}`);
    } finally {
      await other.stop();
    }
  });

  it("gives doctor's fix for a socket a user may not connect to, never group root or a socket for everyone", asRoot, async () => {
    const dir = tempDir();
    fs.chmodSync(dir, 0o711);
    const nobody = nameOf(65534);
    const nogroup = groupNameOf(65534);
    const mode = "make the socket's mode 0660 \\(SocketMode=0660 in its socket unit, or tarvexd --mode 0660\\)";
    // A group of its own helps only once that group may connect: a mode without
    // the group's write bit gets SocketMode=0660 too.
    const ownGroup = (group, groupMode = '') =>
      `^do not add ${nobody} to group ${group}: give the driver's socket a group of its own, SocketGroup=tarvex${groupMode} in its socket unit ` +
      "\\(the stand-in's is lib/systemd/system/tarvexd\\.socket; lib/sysusers\\.d/tarvexd\\.conf makes the group tarvex\\), " +
      `then add ${nobody} to that group \\(usermod -aG tarvex ${nobody}, then log in again\\)$`;
    // [owner uid, group gid, mode, the fix]; doctor runs as nobody:nogroup.
    const cases = [
      [0, 0, 0o660, ownGroup('root')],
      [0, 0, 0o600, ownGroup('root', ' and SocketMode=0660')],
      [0, 0, 0o640, ownGroup('root', ' and SocketMode=0660')],
      [0, gidOf('adm'), 0o660, ownGroup('adm')], // which may read the system's logs
      [0, 4242, 0o660, `^add ${nobody} to group 4242 \\(usermod -aG 4242 ${nobody}, then log in again\\), or run as a member of it$`],
      [0, 4242, 0o640, `^${mode}, then add ${nobody} to group 4242 \\(usermod -aG 4242 ${nobody}, `],
      [0, 65534, 0o640, ownGroup(nogroup, ' and SocketMode=0660')], // the overflow group, no group of its own
      [65534, 0, 0o460, `^${mode}: its owner ${nobody} may not connect with mode 0460$`],
    ].filter(([, gid]) => gid !== undefined);
    const servers = [];
    try {
      await all(cases, async ([uid, gid, bits, fix], i) => {
        const socket = path.join(dir, `s${i}.uds`);
        const server = net.createServer();
        servers.push(server);
        await new Promise((resolve, reject) => server.once('error', reject).listen(socket, resolve));
        fs.chownSync(socket, uid, gid);
        fs.chmodSync(socket, bits);
        const what = `${uid}:${gid} ${bits.toString(8)}`;
        const r = await tarvex(['doctor', '--json', '--socket', socket], { uid: 65534, gid: 65534 });
        assert.equal(r.code, 3, `${what}: ${r.out}${r.err}`);
        const check = JSON.parse(r.out).checks.find((c) => c.name === 'socket');
        assert.equal(check.status, 'fail', what);
        assert.match(check.fix, new RegExp(fix), what);
        assert.doesNotMatch(check.fix, /-aG (root|adm)\b|\b0[0-7]{2}[2367]\b|[ao]\+w/, what);
      });
    } finally {
      await all(servers, (server) => new Promise((resolve) => server.close(resolve)));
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
      ['read', 'x', '--timeout', '0'],
      ['read', 'x', '--timeout', 'soon'],
      ['read', 'x', '--timeout', '3600001'],
      ['doctor', 'x'],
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
      await watch.waitFor(() => watch.err.includes('connected again'), 'the note that it is back');
      // With --json, stderr is JSON too, a line each.
      const said = watch.err.split('\n').filter(Boolean).map((l) => JSON.parse(l));
      assert.deepEqual(said.slice(0, 2), [{ error: 'Lost connection to tarvex', code: 'ERR_TARVEX_LOST' }, { note: 'connected again' }]);
      // The new daemon may be read before speed is written to it.
      for (const refusal of said.slice(2)) assert.deepEqual(refusal, { error: "Couldn't read speed", code: 'ERR_TARVEX_FAILED', status: -2 });
      watch.child.kill('SIGINT');
      assert.deepEqual(await watch.exit(), { code: 0, signal: null });
    } finally {
      await watch.stop();
    }
  });

  it('says once that a name cannot be read, goes on with the others, and prints it once it can be', async () => {
    await on('write', 'speed', '30');
    const watch = new Watch(['not yet', 'speed', '--interval', '20', '--socket', daemon.socket]);
    const refusals = () => watch.err.split("Couldn't read not yet").length - 1;
    try {
      await watch.waitFor(() => watch.lines().length === 1 && refusals() === 1, 'the first value and the refusal');
      for (const [value, count] of [['31', 2], ['32', 3]]) { // rounds go by, each refusing the name again
        await on('write', 'speed', value);
        await watch.waitFor(() => watch.lines().length === count, `speed ${value}`);
      }
      assert.equal(refusals(), 1, watch.err);
      await on('write', 'not yet', 'here');
      await watch.waitFor(() => watch.lines().length === 4, 'the name once it can be read');
      assert.deepEqual(watch.lines().map((l) => l.split(' ').slice(1).join(' ')), ['speed 30', 'speed 31', 'speed 32', 'not yet here']);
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
    const hung = await startSimulator();
    // The library waits far longer than the test; the client gives up after 5 s.
    const watch = new Watch(['speed', '--interval', '20', '--socket', hung.path], { DV_IPC_NS_TIMEOUT_MS: '600000' });
    try {
      await watch.waitFor(() => watch.err.includes("Couldn't read speed"), 'the first read');
      process.kill(hung.pid, 'SIGSTOP');
      await new Promise((r) => setTimeout(r, 300)); // the next read is sent and waits
      watch.child.kill('SIGINT');
      assert.deepEqual(await watch.exit(4000), { code: 0, signal: null });
    } finally {
      await watch.stop();
      process.kill(hung.pid, 'SIGCONT');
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

describe('the tarvex command without its library', () => {
  const missing = path.join(tempDir(), 'nowhere', 'libDUVA_IPC_NS_API.so');
  const noLibrary = { env: { ...env, TARVEX_IPC_LIBRARY: missing } };
  const run = (args) => tarvex(args, noLibrary);

  it('still prints its help and version, and refuses wrong usage', async () => {
    const help = await run(['--help']);
    assert.equal(help.code, 0);
    assert.match(help.out, /^Usage:\n[^]*tarvex doctor/);
    assert.equal((await run(['--version'])).code, 0);
    const wrong = await run(['write', 'x']);
    assert.equal(wrong.code, 2);
    assert.match(wrong.err, USAGE_ERROR);
  });

  it('says what is missing and how to fix it, without a stack trace, with exit code 4', async () => {
    await all([['read', 'speed'], ['write', 'speed', '1'], ['watch', 'speed']], async (args) => {
      const r = await run(args);
      assert.equal(r.code, 4, args.join(' '));
      assert.ok(r.err.startsWith(`tarvex: TARVEX_IPC_LIBRARY=${missing} names ${missing}, which does not exist\n`), r.err);
      assert.match(r.err, /\n {2}to fix it: /);
      assert.match(r.err, /\n {2}see \S+\/docs\/device\.md/);
      assert.doesNotMatch(r.err, /\n\s+at |cannot open shared object file/); // no stack, no linker's words
    });
    const verbose = await run(['read', 'speed', '--verbose']);
    assert.match(verbose.err, /cannot open shared object file/); // the cause, when asked for
    const json = await run(['read', 'speed', '--json']);
    assert.equal(json.code, 4);
    const error = JSON.parse(json.err);
    assert.equal(error.code, 'TARVEX_LIBRARY_NOT_LOADED');
    assert.match(error.cause, /cannot open shared object file/);
  });

  it('doctor names the library that cannot be loaded', async () => {
    const r = await run(['doctor']);
    assert.equal(r.code, 4);
    assert.ok(r.out.includes(`library     FAIL  TARVEX_IPC_LIBRARY=${missing} names ${missing}, which does not exist`), r.out);
    // The runner may set TARVEX_* variables of its own (the Node matrix does): each of ours is listed.
    const environment = /^environment {7}(.*)$/m.exec(r.out);
    assert.ok(environment, r.out);
    const listed = environment[1].split(' ');
    assert.ok(listed.includes(`TARVEX_ADDON=${paths.addon}`), r.out);
    assert.ok(listed.includes(`TARVEX_IPC_LIBRARY=${missing}`), r.out);
    assert.match(r.out, /^driver +- +not tried: the addon cannot be loaded$/m);
    const json = JSON.parse((await run(['doctor', '--json'])).out);
    assert.equal(json.ok, false);
    assert.equal(json.exitCode, 4);
  });
});

function nameOf(uid) {
  const line = fs
    .readFileSync('/etc/passwd', 'utf8')
    .split('\n')
    .find((entry) => entry.split(':')[2] === String(uid));
  return line ? line.split(':')[0] : `uid ${uid}`;
}

function groupNameOf(gid) {
  const line = fs
    .readFileSync('/etc/group', 'utf8')
    .split('\n')
    .find((entry) => entry.split(':')[2] === String(gid));
  return line ? line.split(':')[0] : String(gid);
}

function gidOf(group) {
  const line = fs
    .readFileSync('/etc/group', 'utf8')
    .split('\n')
    .find((entry) => entry.split(':')[0] === group);
  return line ? Number(line.split(':')[2]) : undefined;
}
