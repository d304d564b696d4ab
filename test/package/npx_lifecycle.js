'use strict';
// Run from an installed project: starts `npx tarvexd --socket SOCKET`, has a
// client read and write through it, then stops it as Ctrl-C in a terminal
// does (SIGINT to its process group: npm, the shell and the bin all get it)
// and checks that the socket is gone. Every wait is bounded.
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');

const [socket, client] = process.argv.slice(2);
const npx = spawn('npx', ['--no-install', 'tarvexd', '--socket', socket, '--quiet'], {
  detached: true,
  stdio: ['ignore', 'pipe', 'inherit'],
});
const exited = new Promise((resolve) => npx.once('exit', (code, signal) => resolve({ code, signal })));

function deadline(ms, what) {
  return setTimeout(() => {
    console.error(`npx tarvexd: ${what} took over ${ms} ms`);
    try {
      process.kill(-npx.pid, 'SIGKILL');
    } catch {
      // already gone
    }
    process.exit(1);
  }, ms);
}

async function whenListening() {
  const got = execFileSync(process.execPath, [client, socket], { encoding: 'utf8', timeout: 20000 });
  if (got.trim() !== `hallo ${process.arch}`) throw new Error(`a client through npx tarvexd got "${got}"`);
  const stopping = deadline(10000, 'stopping');
  process.kill(-npx.pid, 'SIGINT');
  await exited;
  clearTimeout(stopping);
  if (fs.existsSync(socket)) throw new Error('the socket is still there after Ctrl-C');
  console.log('npx tarvexd served a client and stopped on Ctrl-C, removing its socket');
}

let out = '';
const starting = deadline(20000, 'starting');
npx.stdout.setEncoding('utf8');
npx.stdout.on('data', (text) => {
  out += text;
  if (!out.includes('listening on')) return;
  clearTimeout(starting);
  npx.stdout.removeAllListeners('data');
  npx.stdout.resume();
  whenListening().catch((error) => {
    console.error(error.message);
    process.kill(-npx.pid, 'SIGKILL');
    process.exit(1);
  });
});
