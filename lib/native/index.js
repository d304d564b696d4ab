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
const { linkerPlaces, specialInSearch } = require('./library_places');
const { inspectFile, specialFile, isSharedLibrary } = require('./elf');
const { standInsOf, deviceFiles, withoutStandIns, aheadOfStandIn, standInBeside, anyLibraryOutside } = require('./device_library');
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

function libraryNotLoaded(plan, facts, error, { standIn, passedOver, places = linkerPlaces(facts, plan.addon.file) } = {}) {
  const preloaded = plan.preload && { file: plan.preload.file, info: inspectFile(plan.preload.file) };
  const deviceOnly = plan.deviceOnly;
  return errors.libraryNotLoaded(plan.addon.file, facts, error, { places, preloaded, standIn, deviceOnly, passedOver });
}

// A library TARVEX_IPC_LIBRARY names counts for the addon only under its
// SONAME: one of another name, or none, would leave the addon to whatever
// the linker finds (a repository build's stand-in, a system library). Refused
// in every build, instead of using something else without a word.
function refuseUntaken(plan, facts) {
  const info = inspectFile(plan.preload.file);
  if (!isSharedLibrary(info) || info.soname === errors.LIBRARY) return;
  const cause = new Error(`${plan.preload.file}: SONAME ${info.soname || '(none)'}, not ${errors.LIBRARY}`);
  throw libraryNotLoaded(plan, facts, cause, { places: [] });
}

// The linker takes a stand-in beside the addon (the repository build's)
// before the system library path: a driver's library there is loaded first
// so that it wins, and one that cannot be is refused, as is the stand-in
// under TARVEX_IPC_LIBRARY=device.
function preferDevice(plan, facts, standIns) {
  if (!standInBeside(plan.addon.file, standIns)) return;
  if (!plan.deviceOnly && !anyLibraryOutside(facts, plan.addon.file)) return;
  const places = linkerPlaces(facts, plan.addon.file);
  const choice = aheadOfStandIn(places, standIns);
  if (choice.linker) return;
  if (choice.preload) {
    try {
      loadLibrary(choice.preload);
      return;
    } catch (error) {
      throw libraryNotLoaded(plan, facts, error, { places: withoutStandIns(places, standIns) });
    }
  }
  if (!choice.refuse && !plan.deviceOnly) return;
  const file = path.join(path.dirname(plan.addon.file), errors.LIBRARY);
  const device = deviceFiles(places, standIns)[0];
  const cause = new Error(`${file}: the stand-in, not taken while ${device ? "a driver's library is installed" : 'TARVEX_IPC_LIBRARY=device'}`);
  const passedOver = device && { file, dir: device.place.where === 'LD_LIBRARY_PATH' ? undefined : device.place.dir };
  throw libraryNotLoaded(plan, facts, cause, { places: withoutStandIns(places, standIns), passedOver });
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

function requireAddon(plan, facts, standIns) {
  const special = specialFile(plan.addon.file);
  if (special) throw errors.addonNotLoaded(plan.addon.file, facts, undefined, special);
  // A library loaded first is not searched for.
  const blocking = !plan.preload && specialInSearch(facts, plan.addon.file);
  if (blocking) throw libraryNotLoaded(plan, facts, new Error(`${blocking}: not a regular file, not opened`));
  let first;
  try {
    return dlopenAddon(plan.addon.file);
  } catch (error) {
    first = error;
  }
  if (!isLibraryProblem(first)) throw errors.addonNotLoaded(plan.addon.file, facts, first);
  if (!plan.fallback) throw libraryNotLoaded(plan, facts, first);
  // A driver's library there under any name, even one that would not load,
  // is said as on ARM, never shadowed by the stand-in.
  const places = linkerPlaces(facts, plan.addon.file);
  if (deviceFiles(places, standIns).length) throw libraryNotLoaded(plan, facts, first, { places });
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
    const pkg = packageContents(root);
    const plan = planLoad(facts, pkg);
    const standIns = standInsOf(pkg);
    if (plan.preload) {
      preloadLibrary(plan.preload, facts);
      refuseUntaken(plan, facts);
    } else {
      preferDevice(plan, facts, standIns);
    }
    return requireAddon(plan, facts, standIns);
  } catch (error) {
    throw errors.runtimePermissions(runtime, error) || error;
  }
}

module.exports = load();
