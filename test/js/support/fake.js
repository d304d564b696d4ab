'use strict';
// The addon beside the scripted library: a copy of tarvex.node in a private
// directory next to the fake libDUVA_IPC_NS_API.so, which logs every call.
const fs = require('fs');
const path = require('path');
const paths = require('./paths');
const { tempDir } = require('./daemon');

function loadAddonWithFake() {
  const dir = tempDir();
  fs.copyFileSync(paths.addon, path.join(dir, 'tarvex.node'));
  fs.copyFileSync(paths.fakeLibrary, path.join(dir, 'libDUVA_IPC_NS_API.so'));
  process.env.FAKE_IPC_LOG = path.join(dir, 'calls.log');
  // Set once, before any call: the script itself goes in the file.
  process.env.FAKE_IPC_SCRIPT = path.join(dir, 'script');
  return require(path.join(dir, 'tarvex.node'));
}

const fromHex = (hex) => (hex === '-' ? '' : Buffer.from(hex, 'hex').toString('utf8'));

// The lines of a log the fake library writes, split into words.
const wordsOf = (text) =>
  text
    .split('\n')
    .filter(Boolean)
    .map((line) => line.split(' '));

// A log's lines as wordsOf gives them; none before it has written any.
function logLines(file) {
  try {
    return wordsOf(fs.readFileSync(file, 'utf8'));
  } catch {
    return [];
  }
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

// Sets the script for the next calls; unset keys go back to normal. Replaced
// whole, by a rename: a call beginning on another thread reads the old script
// or the new, never part of one, and nothing touches the environment.
function script(settings = {}) {
  const file = process.env.FAKE_IPC_SCRIPT;
  const text = Object.entries(settings).map(([key, value]) => `${key}=${value}\n`).join('');
  fs.writeFileSync(`${file}.next`, text);
  fs.renameSync(`${file}.next`, file);
}

module.exports = { loadAddonWithFake, wordsOf, logLines, calls, clearCalls, script };
