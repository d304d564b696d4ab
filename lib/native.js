'use strict';
// Loads tarvex.node and, when asked to, a libDUVA_IPC_NS_API.so before it.
// A library already loaded under that SONAME satisfies tarvex.node's NEEDED
// entry, so a driver's library kept outside the linker's path is loaded
// first; otherwise the linker finds it beside tarvex.node or in the system
// library path, and the device's library always wins.
const os = require('os');
const path = require('path');
const { currentFacts } = require('./platform');
const { packageContents } = require('./prebuilds');
const { planLoad } = require('./load_plan');
const { linkerPlaces } = require('./library_places');
const { inspectFile } = require('./elf');
const errors = require('./load_errors');

const root = path.join(__dirname, '..');
// glibc's RTLD_NODELETE: Node closes a library that registers no addon, and
// the library has to stay loaded for tarvex.node to find it.
const RTLD_NODELETE = 0x1000;

function preloadLibrary(preload, facts) {
  try {
    process.dlopen({ exports: {} }, preload.file, os.constants.dlopen.RTLD_NOW | RTLD_NODELETE);
  } catch (error) {
    // The library loaded, and stays loaded, but is no addon: what we want.
    if (/did not self-register/.test(error.message)) return;
    throw errors.preloadFailed(preload.requested, preload.file, facts, error);
  }
}

function isLibraryProblem(error) {
  return error.message.includes(errors.LIBRARY) || /undefined symbol: dv_ipc_ns_/.test(error.message);
}

function libraryNotLoaded(plan, facts, error, { standIn } = {}) {
  const preloaded = plan.preload && { file: plan.preload.file, info: inspectFile(plan.preload.file) };
  const places = linkerPlaces(facts, plan.addon.file);
  return errors.libraryNotLoaded(plan.addon.file, facts, error, { places, preloaded, standIn });
}

// require() loads a file as JavaScript unless its name ends in .node: a
// TARVEX_ADDON of another name goes to the dynamic linker directly. One that
// ends in .node goes through require, so that everyone who requires it gets
// the same exports.
function dlopenAddon(file) {
  if (file.endsWith('.node')) return require(file);
  const module = { exports: {} };
  process.dlopen(module, file);
  return module.exports;
}

function requireAddon(plan, facts) {
  try {
    return dlopenAddon(plan.addon.file);
  } catch (error) {
    if (!isLibraryProblem(error)) throw errors.addonNotLoaded(plan.addon.file, facts, error);
    if (!plan.fallback) throw libraryNotLoaded(plan, facts, error);
    preloadLibrary({ requested: 'stand-in', file: plan.fallback }, facts);
    try {
      return dlopenAddon(plan.addon.file);
    } catch {
      throw libraryNotLoaded(plan, facts, error, { standIn: plan.fallback });
    }
  }
}

function load(facts = currentFacts(), pkg = packageContents(root)) {
  const plan = planLoad(facts, pkg);
  if (plan.preload) preloadLibrary(plan.preload, facts);
  return requireAddon(plan, facts);
}

module.exports = load();
