'use strict';
// The rule that the device's libDUVA_IPC_NS_API.so wins over the stand-in,
// on every architecture and in both the package and the repository build:
// which files are stand-ins, whether a driver's library is present in one of
// the linker's places under any name (the plain one, a versioned one, or one
// that would not even load), and which library a process ended up with, and
// why, as `tarvex doctor` says it.
const fs = require('fs');
const path = require('path');
const { LIBRARY, VERSIONED, systemFolders } = require('./library_places');

function realPath(file) {
  try {
    return fs.realpathSync(file);
  } catch {
    return path.resolve(file);
  }
}

// The stand-ins of a package (packageContents()): those of standin/, and
// the repository build's own, beside its addon.
function standInsOf(pkg) {
  const files = Object.values(pkg.standIns);
  if (pkg.repositoryBuild) files.push(path.join(path.dirname(pkg.repositoryBuild), LIBRARY));
  return new Set(files.map(realPath));
}

const isStandIn = (file, standIns) => standIns.has(realPath(file));

// The files of the linker's places (linkerPlaces()) that are a driver's
// library, usable or not, under the plain name or a versioned one: every
// file of that name that is not a stand-in.
function deviceFiles(places, standIns) {
  const files = [];
  for (const place of places) {
    if (place.found.info.kind !== 'missing' && !isStandIn(place.found.file, standIns)) files.push({ place, ...place.found });
    for (const versioned of place.versioned) if (!isStandIn(versioned.file, standIns)) files.push({ place, ...versioned });
  }
  return files;
}

// The places without the stand-ins in them, for a message about the device's.
const withoutStandIns = (places, standIns) => places.filter((p) => !isStandIn(p.found.file, standIns));

// What to do when the linker would take a stand-in before the device's
// library (the repository build keeps one beside its addon): { linker } when
// the linker finds the device's first anyway (LD_LIBRARY_PATH), { preload }
// the first usable one under the plain name when the addon takes it loaded
// first (its SONAME is the plain name), else { refuse } when a device
// library is there under any name, else {} (there is none).
function aheadOfStandIn(places, standIns) {
  const files = deviceFiles(places, standIns);
  const plain = files.find((f) => f.usable && path.basename(f.file) === LIBRARY);
  if (plain && plain.place.where === 'LD_LIBRARY_PATH') return { linker: true }; // searched before the addon's folder
  if (plain && plain.info.soname === LIBRARY) return { preload: plain.file };
  return files.length ? { refuse: true } : {};
}

// Whether a folder the linker searches, other than the addon's own, has a
// file of the library's name, plain or versioned: a cheap first look, so
// that a build whose stand-in lies beside its addon looks closer only then.
function anyLibraryOutside(facts, addonFile) {
  const ldPath = (facts.env.LD_LIBRARY_PATH || '').split(':').filter((d) => d.startsWith('/'));
  const own = path.dirname(addonFile);
  for (const dir of [...ldPath, ...systemFolders(facts.arch)]) {
    if (dir === own) continue;
    try {
      if (fs.readdirSync(dir).some((f) => f === LIBRARY || VERSIONED.test(f))) return true;
    } catch {
      // a folder that is not there holds nothing
    }
  }
  return false;
}

// Whether the addon at `addonFile` has a stand-in beside it, which the
// linker takes ($ORIGIN) before the system library path.
const standInBeside = (addonFile, standIns) => isStandIn(path.join(path.dirname(addonFile), LIBRARY), standIns);

// Where a place is, after "found".
const FOUND = {
  LD_LIBRARY_PATH: (place) => `in LD_LIBRARY_PATH (${place.dir})`,
  'beside the addon': () => 'beside the addon',
  'the system library path': (place) => `in the system library path (${place.dir})`,
};

// Why the process uses `file`, in words for `tarvex doctor`: plan is
// planLoad()'s, places linkerPlaces()'.
function whyThisLibrary(file, { plan, places, standIns }) {
  const requested = plan.preload && plan.preload.requested;
  const same = (other) => other && realPath(other) === realPath(file);
  if (requested === 'stand-in') return 'the package\'s stand-in, asked for with TARVEX_IPC_LIBRARY=stand-in';
  if (requested && same(plan.preload.file)) return `named by TARVEX_IPC_LIBRARY=${requested}`;
  if (isStandIn(file, standIns)) {
    const own = same(plan.fallback) ? "the package's stand-in, taken on x64" : "the repository build's stand-in, beside its addon";
    return `${own}, since no driver's ${LIBRARY} is installed under any name (TARVEX_IPC_LIBRARY=device refuses it)`;
  }
  const place = places.find((p) => same(p.found.file));
  const mode = plan.deviceOnly ? ' (TARVEX_IPC_LIBRARY=device: never the stand-in)' : '';
  if (!place) return `the driver's library, in none of the linker's places${mode}`;
  const where = FOUND[place.where](place);
  const ahead = standInBeside(plan.addon.file, standIns) && place.where !== 'LD_LIBRARY_PATH' ? ', loaded ahead of the stand-in beside the addon' : '';
  return `the driver's library, found ${where}${ahead}${mode}`;
}

module.exports = { standInsOf, isStandIn, deviceFiles, withoutStandIns, aheadOfStandIn, standInBeside, anyLibraryOutside, whyThisLibrary };
