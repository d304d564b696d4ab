'use strict';
// Decides which tarvex.node to load and which libDUVA_IPC_NS_API.so to load
// before it, from the machine's facts and what the package holds. Nothing
// here touches the file system, so every decision can be tested.
const path = require('path');
const { selectPrebuild } = require('./prebuilds');
const errors = require('./errors');

// pkg: { repositoryBuild, prebuilds, standIns: { 'linux-x64': file, ... } }
function chooseAddon(facts, pkg) {
  if (facts.env.TARVEX_ADDON) return { file: path.resolve(facts.env.TARVEX_ADDON), kind: 'named' };
  if (pkg.repositoryBuild) return { file: pkg.repositoryBuild, kind: 'repository' };
  const build = selectPrebuild(pkg.prebuilds, facts);
  if (!build) throw errors.noBuild(facts, pkg.prebuilds);
  return { file: build.file, kind: 'prebuild' };
}

function planLoad(facts, pkg) {
  const addon = chooseAddon(facts, pkg);
  const key = `${facts.platform}-${facts.arch}`;
  const requested = facts.env.TARVEX_IPC_LIBRARY;
  if (requested === 'stand-in') {
    const file = pkg.standIns[key];
    if (!file) throw errors.noStandIn(facts, pkg.standIns);
    return { addon, preload: { requested, file }, fallback: undefined };
  }
  // The device's library and nothing else: the stand-in is never taken.
  if (requested === 'device') return { addon, preload: undefined, fallback: undefined, deviceOnly: true };
  if (requested) {
    return { addon, preload: { requested, file: path.resolve(requested) }, fallback: undefined };
  }
  // The stand-in steps in by itself only on x64, where no device runs, and
  // only when no driver's library is found under any name (the loader looks
  // before it takes it): it never shadows a driver's library.
  const fallback = facts.arch === 'x64' && addon.kind === 'prebuild' ? pkg.standIns[key] : undefined;
  return { addon, preload: undefined, fallback };
}

module.exports = { planLoad };
