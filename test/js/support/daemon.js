'use strict';
// What tarvex/testing does not do: starts a fake driver of the tests, or a
// tarvexd that a test kills with SIGKILL and starts again on the same socket
// (a crash, not an orderly stop), on a private socket, and ends it again, by
// its PID only. Each one's stdin is a pipe from this process, and it stops
// when that pipe closes: so it ends with the test process, even one that was
// killed. Also hands out the temporary folders of the tests, and removes them
// when the process exits.
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const paths = require('./paths');
const { untilListening: untilListeningLine } = require('../../../lib/listening');
const { scaled } = require('./wait');

// A fake driver of the tests is a Node script: under emulation its start
// alone takes seconds, the more so beside other emulated Nodes.
const START_TIMEOUT_MS = scaled(10000);
// Last-resort bound on a daemon's orderly stop; it takes milliseconds.
const STOP_TIMEOUT_MS = 30000;

const tempDirs = new Set();

function removeTempDirs() {
  for (const dir of tempDirs) fs.rmSync(dir, { recursive: true, force: true });
  tempDirs.clear();
}

// A fresh folder under the system's temporary folder, gone when this process exits.
function tempDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-js-'));
  if (tempDirs.size === 0) process.once('exit', removeTempDirs);
  tempDirs.add(dir);
  return dir;
}

// Resolves once `child` listens; a child that stays silent is killed, being
// of no use any more.
async function untilListening(child, name, stderr = () => '', ms = START_TIMEOUT_MS) {
  try {
    return await untilListeningLine(child, { name, ms, log: stderr });
  } catch (error) {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    throw error;
  }
}

// Runs `node script ...args` (a fake server of the tests) and waits until it listens.
async function startNodeServer(script, args) {
  const [node, ...prefix] = paths.nodeCommand;
  const child = spawn(node, [...prefix, script, ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => {
    stderr += text;
  });
  return untilListening(child, path.basename(script), () => stderr);
}

class Daemon {
  constructor(socket, args = []) {
    this.socket = socket;
    this.args = args;
    this.stderr = '';
    this.child = null;
  }

  // Resolves once the daemon says it listens; rejects if it exits first.
  async start() {
    const child = spawn(paths.tarvexd, ['--socket', this.socket, '--stop-on-stdin-eof', ...this.args], {
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.child = child;
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => {
      this.stderr += text;
    });
    this.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    await untilListening(child, 'tarvexd', () => this.stderr);
    return this;
  }

  // Waits (bounded) until stderr holds `text`, counting from `since`.
  async waitForNote(text, since = 0, ms = 5000) {
    const deadline = Date.now() + ms;
    while (!this.stderr.slice(since).includes(text)) {
      if (Date.now() > deadline) throw new Error(`tarvexd never said "${text}": ${this.stderr}`);
      await new Promise((r) => setTimeout(r, 10));
    }
  }

  // Makes every client's next call see a lost connection.
  async dropClients() {
    const since = this.stderr.length;
    this.child.kill('SIGUSR1');
    await this.waitForNote('dropped', since);
  }

  // Bounded: a daemon that does not stop on `signal` is killed, and that fails.
  async stop(signal = 'SIGTERM') {
    const child = this.child;
    if (!child || child.exitCode !== null || child.signalCode !== null) return;
    child.kill(signal);
    let timer;
    const late = new Promise((resolve) => {
      timer = setTimeout(() => resolve(true), STOP_TIMEOUT_MS);
    });
    const hung = await Promise.race([this.exited.then(() => false), late]);
    clearTimeout(timer);
    if (hung) {
      child.kill('SIGKILL');
      await this.exited;
      throw new Error(`tarvexd did not stop on ${signal} within ${STOP_TIMEOUT_MS} ms: ${this.stderr}`);
    }
  }
}

async function startDaemon(args = []) {
  const dir = tempDir();
  const daemon = new Daemon(path.join(dir, 'IPC_NS_Socket.uds'), args);
  await daemon.start();
  daemon.dir = dir;
  return daemon;
}

module.exports = { Daemon, startDaemon, tempDir, startNodeServer };
