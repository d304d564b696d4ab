'use strict';
// Loads tarvex.node and, when asked to, a libDUVA_IPC_NS_API.so before it.
// A library already loaded under that SONAME satisfies tarvex.node's NEEDED
// entry, so a driver's library kept outside the linker's path is loaded
// first; otherwise the linker finds it beside tarvex.node or in the system
// library path, and the device's library always wins.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { currentFacts } = require('./platform');
const { listPrebuilds } = require('./prebuilds');
const { planLoad } = require('./load_plan');
const { elfMachine } = require('./elf');
const errors = require('./load_errors');

const root = path.join(__dirname, '..');
// glibc's RTLD_NODELETE: Node closes a library that registers no addon, and
// the library has to stay loaded for tarvex.node to find it.
const RTLD_NODELETE = 0x1000;

function packageContents() {
  const standIns = {};
  const standInRoot = path.join(root, 'standin');
  for (const dir of fs.existsSync(standInRoot) ? fs.readdirSync(standInRoot) : []) {
    const file = path.join(standInRoot, dir, errors.LIBRARY);
    if (fs.existsSync(file)) standIns[dir] = file;
  }
  const repositoryBuild = path.join(root, 'build', 'tarvex.node');
  return {
    repositoryBuild: fs.existsSync(repositoryBuild) ? repositoryBuild : undefined,
    prebuilds: listPrebuilds(root),
    standIns,
  };
}

function preloadLibrary(preload, facts) {
  try {
    process.dlopen({ exports: {} }, preload.file, os.constants.dlopen.RTLD_NOW | RTLD_NODELETE);
  } catch (error) {
    // The library loaded, and stays loaded, but is no addon: what we want.
    if (/did not self-register/.test(error.message)) return;
    const machine = elfMachine(preload.file, facts.arch);
    throw errors.preloadFailed(preload.requested, preload.file, facts, error, machine);
  }
}

function isLibraryProblem(error) {
  return error.message.includes(errors.LIBRARY) || /undefined symbol: dv_ipc_ns_/.test(error.message);
}

function libraryNotLoaded(plan, facts, error, preloaded) {
  const file = path.join(path.dirname(plan.addon.file), errors.LIBRARY);
  const found = { file, machine: elfMachine(file, facts.arch) };
  return errors.libraryNotLoaded(plan.addon.file, facts, error, { found, preloaded });
}

function requireAddon(plan, facts) {
  try {
    return require(plan.addon.file);
  } catch (error) {
    if (!isLibraryProblem(error)) throw errors.addonNotLoaded(plan.addon.file, facts, error);
    if (!plan.fallback) throw libraryNotLoaded(plan, facts, error, plan.preload?.file);
    preloadLibrary({ requested: 'stand-in', file: plan.fallback }, facts);
    try {
      return require(plan.addon.file);
    } catch {
      throw libraryNotLoaded(plan, facts, error);
    }
  }
}

function load(facts = currentFacts(), pkg = packageContents()) {
  const plan = planLoad(facts, pkg);
  if (plan.preload) preloadLibrary(plan.preload, facts);
  return requireAddon(plan, facts);
}

module.exports = load();
