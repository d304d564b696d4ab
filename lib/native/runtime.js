'use strict';
// The JavaScript runtime the package runs under, and what differs there:
// how a plain shared library is loaded and kept, and whether TarvexClient's
// event-loop helper can run. Bun and Deno run Node-API addons, but their
// process.dlopen unloads a library that is no addon, and their event loops
// are not libuv (Bun has libuv's names as stubs that abort the process).
const os = require('os');

// glibc's RTLD_NODELETE: Node closes a library that registers no addon, and
// the library has to stay loaded for tarvex.node to find it.
const RTLD_NODELETE = 0x1000;

function runtimeOf(versions = process.versions, global = globalThis) {
  if (versions.bun) return { name: 'Bun', version: versions.bun };
  if (versions.deno || (global.Deno && global.Deno.version)) {
    return { name: 'Deno', version: versions.deno || global.Deno.version.deno };
  }
  return { name: 'Node.js', version: versions.node };
}

const current = runtimeOf();

// Held for the life of the process: a library handle that is collected or
// closed would take the library tarvex.node binds to with it.
const kept = [];

// Loads `file` into the process for good; throws the runtime's own error.
function loadLibrary(file) {
  if (current.name === 'Bun') {
    // Bun's FFI wants one symbol at least; it is looked up, never called.
    kept.push(require('bun:ffi').dlopen(file, { dv_ipc_ns_close: { args: ['ptr'], returns: 'void' } }));
    return;
  }
  if (current.name === 'Deno') {
    kept.push(globalThis.Deno.dlopen(file, {}));
    return;
  }
  try {
    process.dlopen({ exports: {} }, file, os.constants.dlopen.RTLD_NOW | RTLD_NODELETE);
  } catch (error) {
    // The library loaded, and stays loaded, but is no addon: what we want.
    if (/did not self-register/.test(error.message)) return;
    throw error;
  }
}

// Whether TarvexClient runs its helper in the event loop; tests turn it off
// to run the path Bun and Deno take.
let helper = current.name === 'Node.js';

module.exports = {
  runtime: current,
  runtimeOf,
  loadLibrary,
  eventLoopHelper: () => helper,
  setEventLoopHelper: (on) => {
    helper = Boolean(on);
  },
};
