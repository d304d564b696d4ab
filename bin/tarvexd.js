#!/usr/bin/env node
'use strict';
// tarvexd from npm: runs the stand-in daemon prebuilt for this machine with
// the same arguments, hands it the signals this process gets, and exits as
// it did.
const { spawn } = require('child_process');
const { tarvexdPath } = require('../lib/daemon_path');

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
  let file;
  try {
    file = tarvexdPath();
  } catch (error) {
    process.stderr.write(`${error.message}\n`);
    process.exit(1);
  }
  const child = spawn(file, process.argv.slice(2), { stdio: 'inherit' });
  for (const signal of FORWARDED) {
    process.on(signal, () => {
      if (child.exitCode === null && child.signalCode === null) child.kill(signal);
    });
  }
  child.on('error', (error) => {
    process.stderr.write(`tarvexd: cannot run ${file}: ${error.message}\n`);
    process.exit(error.code === 'ENOENT' ? 127 : 126);
  });
  child.on('exit', exitLike);
}

main();
