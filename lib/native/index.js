'use strict';
// Loads tarvex.node and, when asked to, a libDUVA_IPC_NS_API.so before it.
// A library already loaded under that SONAME satisfies tarvex.node's NEEDED
// entry, so a driver's library kept outside the linker's path is loaded
// first; otherwise the linker finds it beside tarvex.node or in the system
// library path, and the device's library always wins.
const path = require('path');
const { currentFacts } = require('./platform');
const { packageContents } = require('./prebuilds');
const { planLoad } = require('./plan');
const { linkerPlaces } = require('./library_places');
const { inspectFile, specialFile } = require('./elf');
const { loadLibrary, runtime } = require('./runtime');
const errors = require('./errors');

const root = path.join(__dirname, '..', '..');

// preload: { requested, file }, `requested` being TARVEX_IPC_LIBRARY's value,
// or undefined when the loader chose the stand-in by itself.
function preloadLibrary(preload, facts) {
  // Before the dynamic linker opens it: a FIFO would block it for good.
  const special = specialFile(preload.file);
  if (special) throw errors.preloadFailed(preload.requested, preload.file, facts, undefined, special);
  try {
    loadLibrary(preload.file);
  } catch (error) {
    throw errors.preloadFailed(preload.requested, preload.file, facts, error);
  }
}

function isLibraryProblem(error) {
  return error.message.includes(errors.LIBRARY) || errors.isFunctionProblem(error.message);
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

// Every failed attempt's error goes with the one thrown, as `errors` (the
// first attempt's is also its cause, or its cause's).
const withAttempts = (error, attempts) => Object.assign(error, { errors: attempts });

function requireAddon(plan, facts) {
  const special = specialFile(plan.addon.file);
  if (special) throw errors.addonNotLoaded(plan.addon.file, facts, undefined, special);
  let first;
  try {
    return dlopenAddon(plan.addon.file);
  } catch (error) {
    first = error;
  }
  if (!isLibraryProblem(first)) throw errors.addonNotLoaded(plan.addon.file, facts, first);
  if (!plan.fallback) throw libraryNotLoaded(plan, facts, first);
  try {
    preloadLibrary({ requested: undefined, file: plan.fallback }, facts);
  } catch (error) {
    throw withAttempts(error, [first, error.cause ?? error]);
  }
  try {
    return dlopenAddon(plan.addon.file);
  } catch (retry) {
    throw withAttempts(libraryNotLoaded(plan, facts, first, { standIn: plan.fallback }), [first, retry]);
  }
}

function load() {
  try {
    const facts = currentFacts();
    const plan = planLoad(facts, packageContents(root));
    if (plan.preload) preloadLibrary(plan.preload, facts);
    return requireAddon(plan, facts);
  } catch (error) {
    throw errors.runtimePermissions(runtime, error) || error;
  }
}

module.exports = load();
