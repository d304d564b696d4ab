'use strict';
// The addon beside the scripted library: a copy of tarvex.node in a private
// directory next to the fake libDUVA_IPC_NS_API.so, which logs every call.
const fs = require('fs');
const path = require('path');
const paths = require('./paths');
const { tempDir } = require('./daemon');

const SCRIPT_VARIABLES = ['FAKE_IPC_OPEN_FAIL', 'FAKE_IPC_LOSE', 'FAKE_IPC_STATUS', 'FAKE_IPC_NO_NUL'];

function loadAddonWithFake() {
  const dir = tempDir();
  fs.copyFileSync(paths.addon, path.join(dir, 'tarvex.node'));
  fs.copyFileSync(paths.fakeLibrary, path.join(dir, 'libDUVA_IPC_NS_API.so'));
  process.env.FAKE_IPC_LOG = path.join(dir, 'calls.log');
  return require(path.join(dir, 'tarvex.node'));
}

const fromHex = (hex) => (hex === '-' ? '' : Buffer.from(hex, 'hex').toString('utf8'));

// The lines of a log the fake library writes, split into words; none before
// it has written any.
function logLines(file) {
  let text = '';
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch {
    return [];
  }
  return text
    .split('\n')
    .filter(Boolean)
    .map((line) => line.split(' '));
}

// Every library call since the last clear, as {op, client, size, path, name, value}.
function calls() {
  return logLines(process.env.FAKE_IPC_LOG).map(([op, ...f]) => {
    switch (op) {
      case 'open':
        return { op, path: fromHex(f[0]) };
      case 'read':
        return { op, client: Number(f[0]), size: Number(f[1]), name: fromHex(f[2]) };
      case 'write':
        return { op, client: Number(f[0]), name: fromHex(f[1]), value: fromHex(f[2]) };
      default:
        return { op, client: Number(f[0]) };
    }
  });
}

function clearCalls() {
  fs.writeFileSync(process.env.FAKE_IPC_LOG, '');
}

// Sets the script for the next calls; unset keys go back to normal.
function script(settings = {}) {
  for (const key of SCRIPT_VARIABLES) delete process.env[key];
  Object.assign(process.env, settings);
}

module.exports = { loadAddonWithFake, logLines, calls, clearCalls, script };
