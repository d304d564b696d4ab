#!/usr/bin/env node
'use strict';
// tarvexd from npm: runs the stand-in daemon prebuilt for this machine with
// the same arguments, hands it the signals this process gets, and exits as
// it did.
const { spawn } = require('child_process');
const { tarvexdPath } = require('../lib/native/daemon_path');
const { replayRequest, ReplayUsageError } = require('../lib/replay/launch');

const FORWARDED = ['SIGINT', 'SIGTERM', 'SIGHUP', 'SIGUSR1', 'SIGUSR2'];

function exitLike(code, signal) {
  if (signal) {
    // Die of the same signal, so that a shell or supervisor sees what the daemon saw.
    for (const s of FORWARDED) process.removeAllListeners(s);
    process.kill(process.pid, signal);
    return;
  }
  process.exit(code ?? 1);
}

function main() {
  // The handlers go in before the daemon starts: a signal that came between
  // the two would otherwise kill this process and leave the daemon orphaned.
  let child = null;
  let running = false;
  const pending = [];
  for (const signal of FORWARDED) {
    process.on(signal, () => {
      if (!running) pending.push(signal);
      else if (child.exitCode === null && child.signalCode === null) child.kill(signal);
    });
  }

  let file;
  try {
    file = tarvexdPath();
  } catch (error) {
    process.stderr.write(`${error.message}\n`);
    process.exit(1);
  }
  // --replay FILE: the daemon gets a control socket, and the recording is played into it.
  let replayed = null;
  try {
    replayed = replayRequest(process.argv.slice(2));
  } catch (error) {
    if (!(error instanceof ReplayUsageError)) throw error;
    process.stderr.write(`tarvexd: ${error.message}\n`);
    process.exit(2);
  }
  const args = replayed ? replayed.daemonArgs : process.argv.slice(2);
  child = spawn(file, args, { stdio: replayed ? ['inherit', 'pipe', 'inherit'] : 'inherit' });
  if (replayed) replayed.run(child);
  child.on('spawn', () => {
    running = true;
    for (const signal of pending.splice(0)) child.kill(signal);
  });
  child.on('error', (error) => {
    if (running) return; // a failed kill(); the daemon's exit still comes
    process.stderr.write(`tarvexd: cannot run ${file}: ${error.message}\n`);
    // Asked to stop before the daemon ever ran: end as that signal would.
    if (pending.length > 0) exitLike(null, pending[0]);
    else process.exit(error.code === 'ENOENT' ? 127 : 126);
  });
  child.on('exit', (code, signal) => {
    if (replayed) replayed.cleanup();
    if (replayed?.failed) process.exit(1);
    exitLike(code, signal);
  });
}

main();
