'use strict';
// Starts tarvexd on a private socket and ends it again, by its PID only.
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const paths = require('./paths');

const START_TIMEOUT_MS = 10000;

class Daemon {
  constructor(socket, args = []) {
    this.socket = socket;
    this.args = args;
    this.stderr = '';
    this.child = null;
  }

  // Resolves once the daemon says it listens; rejects if it exits first.
  start() {
    const child = spawn(paths.tarvexd, ['--socket', this.socket, ...this.args], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.child = child;
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => {
      this.stderr += text;
    });
    this.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    return new Promise((resolve, reject) => {
      let out = '';
      const timer = setTimeout(() => reject(new Error('tarvexd did not start')), START_TIMEOUT_MS);
      child.stdout.setEncoding('utf8');
      child.stdout.on('data', (text) => {
        out += text;
        if (out.includes('listening on')) {
          clearTimeout(timer);
          resolve(this);
        }
      });
      this.exited.then(({ code }) => {
        clearTimeout(timer);
        reject(new Error(`tarvexd exited with ${code}: ${this.stderr}`));
      });
    });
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

  async stop(signal = 'SIGTERM') {
    if (!this.child || this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.child.kill(signal);
    await this.exited;
  }
}

function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-js-'));
}

async function startDaemon(args = []) {
  const dir = tempDir();
  const daemon = new Daemon(path.join(dir, 'IPC_NS_Socket.uds'), args);
  await daemon.start();
  daemon.dir = dir;
  return daemon;
}

module.exports = { Daemon, startDaemon, tempDir };
