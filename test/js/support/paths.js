'use strict';
// Where the build under test lives, and how to start another Node process.
// TARVEX_BUILD_DIR points at another build (a sanitizer or a cross build);
// TARVEX_NODE is the command that runs Node (e.g. "qemu-arm /path/to/node").
const path = require('path');

const root = path.join(__dirname, '..', '..', '..');
const buildDir = path.resolve(root, process.env.TARVEX_BUILD_DIR || 'build');
const nodeCommand = (process.env.TARVEX_NODE || process.execPath).split(' ').filter(Boolean);

module.exports = {
  root,
  buildDir,
  addon: path.join(buildDir, 'tarvex.node'),
  tarvexd: process.env.TARVEXD || path.join(buildDir, 'tarvexd'),
  fakeLibrary: path.join(buildDir, 'fake', 'libDUVA_IPC_NS_API.so'),
  failMalloc: path.join(buildDir, 'preload', 'libfail_malloc.so'),
  nodeCommand,
};
