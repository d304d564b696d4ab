'use strict';
// A real tarvexd for the tests of services built on tarvex: its own socket in a
// temporary folder, driven at run time through the daemon's control socket.
const { spawn } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const { tarvexdPath } = require('./native/daemon_path');
const { untilListening } = require('./listening');
const { encode, decode } = require('./control/encoding');
const { listNames } = require('./control/list');

const DEFAULT_START_TIMEOUT_MS = 10000;
const COMMAND_TIMEOUT_MS = 5000;
const STOP_TIMEOUT_MS = 5000;
const MAX_LATENCY_MS = 60000;
const MAX_LOG_CHARS = 64 * 1024;
const NOT_FOUND = 'error -2 ';
const FOLDER_PREFIX = 'tarvex-sim-';
const ABANDONED_AFTER_MS = 60000;

// Simulators still running, ended when the process exits without stop().
const running = new Set();
let exitHookInstalled = false;

function endAllOnExit() {
  for (const sim of running) sim._endNow();
}

function track(sim) {
  running.add(sim);
  if (!exitHookInstalled) {
    process.on('exit', endAllOnExit);
    exitHookInstalled = true;
  }
}

function checkString(what, value) {
  if (typeof value !== 'string') throw new TypeError(`tarvex/testing: ${what} must be a string`);
}

function checkLatency(ms) {
  if (!Number.isInteger(ms) || ms < 0 || ms > MAX_LATENCY_MS) {
    throw new RangeError(`tarvex/testing: latency must be a whole number of ms from 0 to ${MAX_LATENCY_MS}`);
  }
}

// The daemon may be removing its own sockets at this very moment, and a
// recursive rmSync that meets a file gone meanwhile can leave the folder
// behind (seen on Node 24 and 26): take the entries one by one, then the
// folder, a few rounds at most.
function removeFolder(dir) {
  for (let round = 0; round < 5; round++) {
    let names;
    try {
      names = fs.readdirSync(dir);
    } catch {
      return;
    }
    for (const name of names) {
      try {
        fs.rmSync(path.join(dir, name), { recursive: true, force: true });
      } catch {
        // gone meanwhile; the folder's removal below says whether all went
      }
    }
    try {
      fs.rmdirSync(dir);
      return;
    } catch (error) {
      if (error.code === 'ENOENT') return;
    }
  }
}

// The folders of simulators whose process was killed: the daemon removed its
// sockets when it stopped, so they are empty. A live simulator's folder never
// is, and one being set up is younger than a minute; rmdir refuses anything
// that is not empty.
function removeAbandonedFolders() {
  const tmp = os.tmpdir();
  let names;
  try {
    names = fs.readdirSync(tmp).filter((name) => name.startsWith(FOLDER_PREFIX));
  } catch {
    return;
  }
  const uid = typeof process.getuid === 'function' ? process.getuid() : -1;
  for (const name of names) {
    const dir = path.join(tmp, name);
    try {
      const st = fs.lstatSync(dir);
      if (st.isDirectory() && st.uid === uid && Date.now() - st.mtimeMs > ABANDONED_AFTER_MS) fs.rmdirSync(dir);
    } catch {
      // not empty, not ours, or gone already
    }
  }
}

class Simulator {
  constructor(child, dir) {
    this._child = child;
    this._dir = dir;
    this._log = '';
    this._stopped = false;
    this._replays = new Set(); // stopped with the simulator, so that none outlives it
    this._exited = new Promise((resolve) => {
      child.once('exit', (code, signal) => resolve({ code, signal }));
      // A binary that cannot be run never exits.
      child.once('error', () => child.pid === undefined && resolve({ code: null, signal: null }));
    });
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => {
      this._log = (this._log + text).slice(-MAX_LOG_CHARS);
    });
  }

  // The socket to give to start() or new TarvexClient({ path }).
  get path() {
    return path.join(this._dir, 'IPC_NS_Socket.uds');
  }

  get controlPath() {
    return path.join(this._dir, 'control.uds');
  }

  get pid() {
    return this._child.pid;
  }

  // What the daemon has written to stderr (the latest 64 KiB).
  get log() {
    return this._log;
  }

  async set(name, value) {
    checkString('name', name);
    checkString('value', value);
    await this._ask(`set ${encode(name)} ${encode(value)}`, `set ${JSON.stringify(name)}`);
  }

  // The value, or undefined when the daemon holds no variable of that name.
  async get(name) {
    checkString('name', name);
    const reply = await this._send(`get ${encode(name)}`);
    if (reply.startsWith('ok ')) return decode(reply.slice(3));
    if (reply.startsWith(NOT_FOUND)) return undefined;
    throw this._refused(`get ${JSON.stringify(name)}`, reply);
  }

  async dropAll() {
    await this._ask('drop-all', 'dropAll');
  }

  async pause() {
    await this._ask('pause', 'pause');
  }

  async resume() {
    await this._ask('resume', 'resume');
  }

  async setLatency(ms) {
    checkLatency(ms);
    await this._ask(`latency ${ms}`, 'setLatency');
  }

  // The reads and writes the daemon answered since it started or since the
  // last clearCalls(), in order: { kind: 'read', name } or { kind: 'write',
  // name, value }. The daemon keeps the latest 10,000 (and 4 MiB of names and
  // values): beyond that the oldest are gone, and so not in the list.
  async calls() {
    const calls = [];
    let from = 0;
    let until = null; // what the first reply counts: later calls wait for the next calls()
    do {
      const reply = await this._send(`calls ${from}`);
      const words = reply.split(' ');
      const [first, next, total] = words.slice(1, 4).map(Number);
      if (words[0] !== 'ok' || ![first, next, total].every(Number.isSafeInteger)) throw this._refused('calls', reply);
      if (until === null) until = total;
      for (let i = 4, seq = first; i < words.length && seq < until; seq++) {
        const kind = words[i] === 'w' ? 'write' : 'read';
        const name = decode(words[i + 1]);
        if (kind === 'write') calls.push({ kind, name, value: decode(words[i + 2]) });
        else calls.push({ kind, name });
        i += kind === 'write' ? 3 : 2;
      }
      // Done once the daemon has no more, or the calls it had when first asked are in.
      if (next >= total || next >= until) break;
      if (next <= from) throw this._refused('calls', reply);
      from = next;
    } while (from < until);
    return calls;
  }

  async clearCalls() {
    await this._ask('clear-calls', 'clearCalls');
  }

  // The names of the daemon's variables, in the byte order of their UTF-8.
  async names() {
    return listNames({ send: (line) => this._send(line) });
  }

  // Every later request for `name` is answered `status` (a library status
  // other than 0, e.g. -2 not found) until fail(name, null).
  async fail(name, status) {
    checkString('name', name);
    if (status === null) {
      await this._ask(`unfail ${encode(name)}`, `fail ${JSON.stringify(name)}`);
      return;
    }
    if (!Number.isInteger(status) || status === 0 || status < -2147483648 || status > 2147483647) {
      throw new RangeError('tarvex/testing: status must be a whole number other than 0 within 32 bits, or null');
    }
    await this._ask(`fail ${encode(name)} ${status}`, `fail ${JSON.stringify(name)}`);
  }

  // Plays a recording (docs/recording.md) into this daemon; see docs/testing.md.
  replay(file, options = {}) {
    checkString('file', file);
    if (this._stopped) throw new Error('tarvex/testing: the simulator is stopped');
    const playing = require('./replay').replay(this.controlPath, file, options, 'tarvex/testing: replay');
    this._replays.add(playing);
    playing.done.then(() => this._replays.delete(playing), () => this._replays.delete(playing));
    return playing;
  }

  // Ends the daemon (SIGTERM, then SIGKILL if it lingers) and removes its folder.
  async stop() {
    if (this._stopped) return;
    this._stopped = true;
    running.delete(this);
    for (const playing of this._replays) playing.stop();
    const child = this._child;
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), STOP_TIMEOUT_MS);
      await this._exited;
      clearTimeout(timer);
    }
    removeFolder(this._dir);
  }

  // For the exit hook: nothing here may wait.
  _endNow() {
    running.delete(this);
    this._stopped = true;
    for (const playing of this._replays) playing.stop();
    if (this._child.exitCode === null && this._child.signalCode === null) this._child.kill('SIGTERM');
    removeFolder(this._dir);
  }

  async _ask(line, what) {
    const reply = await this._send(line);
    if (reply !== 'ok') throw this._refused(what, reply);
  }

  // "error -3 invalid name" becomes "set "": invalid name (status -3)".
  _refused(what, reply) {
    const status = /^error (-?\d+) (.*)$/.exec(reply);
    const reason = status ? `${status[2]} (status ${status[1]})` : reply.replace(/^error /, '');
    return new Error(`tarvex/testing: ${what}: ${reason}`);
  }

  // One command on a connection of its own; resolves with the reply line.
  _send(line) {
    if (this._stopped) return Promise.reject(new Error('tarvex/testing: the simulator is stopped'));
    return new Promise((resolve, reject) => {
      const socket = net.createConnection(this.controlPath);
      let got = '';
      let settled = false;
      const fail = (why) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        socket.destroy();
        const exited = this._child.exitCode !== null || this._child.signalCode !== null;
        reject(new Error(`tarvex/testing: ${why}${exited ? ` (tarvexd has exited: ${this._log.trim()})` : ''}`));
      };
      const timer = setTimeout(() => fail(`no answer to "${line.split(' ')[0]}" within ${COMMAND_TIMEOUT_MS} ms`), COMMAND_TIMEOUT_MS);
      socket.setEncoding('utf8');
      socket.on('connect', () => socket.end(`${line}\n`));
      socket.on('data', (text) => {
        got += text;
        const end = got.indexOf('\n');
        if (end < 0 || settled) return;
        settled = true;
        clearTimeout(timer);
        socket.destroy();
        resolve(got.slice(0, end));
      });
      socket.on('error', (error) => fail(`control socket: ${error.message}`));
      socket.on('close', () => fail('the control socket closed without an answer'));
    });
  }
}

// The descriptor the daemon reads its seed variables from.
const VARS_FD = 3;

function checkVars(vars) {
  if (vars === undefined) return;
  if (vars === null || typeof vars !== 'object' || Array.isArray(vars)) {
    throw new TypeError('tarvex/testing: vars must be an object of strings');
  }
  for (const [name, value] of Object.entries(vars)) checkString(`vars.${name}`, value);
}

// The seed variables in a file that is unlinked as soon as it is made, handed
// to the daemon as an open descriptor: a process killed at any moment leaves
// no copy of them behind.
function seedFile(dir, vars) {
  const file = path.join(dir, 'vars.json');
  const fd = fs.openSync(file, 'wx+', 0o600);
  try {
    fs.unlinkSync(file);
    fs.writeFileSync(fd, JSON.stringify(vars));
  } catch (error) {
    fs.closeSync(fd);
    throw error;
  }
  return fd;
}

async function startSimulator(options = {}) {
  const { vars, latency = 0, quiet = false, startTimeoutMs = DEFAULT_START_TIMEOUT_MS } = options;
  checkLatency(latency);
  if (typeof quiet !== 'boolean') throw new TypeError('tarvex/testing: quiet must be true or false');
  if (!Number.isInteger(startTimeoutMs) || startTimeoutMs <= 0) {
    throw new RangeError('tarvex/testing: startTimeoutMs must be a positive whole number');
  }
  checkVars(vars);
  removeAbandonedFolders();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), FOLDER_PREFIX));
  let child;
  let seed = null;
  try {
    const args = [
      '--socket', path.join(dir, 'IPC_NS_Socket.uds'),
      '--control', path.join(dir, 'control.uds'),
      '--latency', String(latency),
      '--stop-on-stdin-eof',
    ];
    if (quiet) args.push('--quiet');
    const stdio = ['pipe', 'pipe', 'pipe'];
    if (vars !== undefined) {
      seed = seedFile(dir, vars);
      stdio[VARS_FD] = seed;
      args.push('--vars', `/dev/fd/${VARS_FD}`);
    }
    // Its stdin is a pipe from this process: if the process dies, even by
    // SIGKILL, the daemon sees the end and stops.
    child = spawn(tarvexdPath(), args, { stdio });
  } catch (error) {
    removeFolder(dir);
    throw error;
  } finally {
    if (seed !== null) fs.closeSync(seed);
  }
  const sim = new Simulator(child, dir);
  track(sim);
  try {
    await untilListening(child, { name: 'tarvex/testing: tarvexd', ms: startTimeoutMs, log: () => sim.log }).catch((error) => {
      if (error.cause) error.message = `tarvex/testing: cannot run tarvexd (${error.cause.message}); set TARVEXD to its path`;
      throw error;
    });
  } catch (error) {
    await sim.stop();
    throw error;
  }
  // A test that forgets stop() must not keep its process alive; the exit hook ends the daemon.
  child.unref();
  child.stdin.unref();
  child.stdout.on('data', () => {});
  child.stdout.unref();
  child.stderr.unref();
  return sim;
}

module.exports = { startSimulator };
