'use strict';
// A `tarvex` command left running (record, ui), its output collected, with
// bounded waits on it; and a bounded wait for a recording's content.
const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const paths = require('./paths');
const { until } = require('./wait');

const cli = path.join(paths.root, 'bin', 'tarvex.js');
const env = { ...process.env, TARVEX_ADDON: paths.addon };
const [node, ...nodeArgs] = paths.nodeCommand;
const KILL_AFTER_MS = 120000;

class Running {
  constructor(args) {
    this.out = '';
    this.err = '';
    this.child = spawn(node, [...nodeArgs, cli, ...args], { env });
    this.child.stdout.setEncoding('utf8').on('data', (d) => (this.out += d));
    this.child.stderr.setEncoding('utf8').on('data', (d) => (this.err += d));
    const timer = setTimeout(() => this.child.kill('SIGKILL'), KILL_AFTER_MS);
    this.exited = new Promise((resolve) => {
      this.child.once('exit', (code, signal) => {
        clearTimeout(timer);
        resolve({ code, signal });
      });
    });
  }

  waitFor(test, what, ms = 15000) {
    return until(test, `${what} (stdout: ${this.out.slice(-500)} stderr: ${this.err.slice(-500)})`, ms);
  }

  // Ends it by the signal and resolves with its exit.
  async stop(signal = 'SIGTERM') {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill(signal);
    return this.exited;
  }
}

// The lines of a file so far ('' while it does not exist).
const fileLines = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean) : []);

module.exports = { Running, fileLines, cli, env, node, nodeArgs };
