'use strict';
// The Errors the loader throws, each saying what was looked at and what to do.
const path = require('path');
const { describeBuild } = require('./prebuilds');

const LIBRARY = 'libDUVA_IPC_NS_API.so';
const ABI = {
  x64: 'x86-64',
  arm: '32-bit ARMv7-A hard-float (armhf)',
  arm64: '64-bit ARM (aarch64, arm64)',
};

function abiOf(arch) {
  return ABI[arch] || arch;
}

function withCode(message, code, cause) {
  const error = cause ? new Error(message, { cause }) : new Error(message);
  error.code = code;
  return error;
}

function machine(facts) {
  const parts = [`platform ${facts.platform}`, `architecture ${facts.arch}`];
  if (facts.arch === 'arm' && facts.armVersion !== undefined) parts.push(`ARMv${facts.armVersion}`);
  parts.push(`C library ${facts.libc}`);
  return parts.join(', ');
}

function noBuildHint(facts, builds) {
  const ours = builds.filter((b) => b.platform === facts.platform && b.arch === facts.arch);
  if (facts.arch === 'arm' && facts.armVersion !== undefined && facts.armVersion < 7) {
    return (
      `This CPU is ARMv${facts.armVersion}; the 32-bit ARM build needs ARMv7-A or newer with ` +
      'hard-float (armhf). ARMv6 boards such as the Raspberry Pi 1 and Zero are not supported.'
    );
  }
  if (facts.libc === 'musl') {
    return (
      'The builds need glibc, and this system uses musl (as Alpine Linux does): run the service ' +
      'on a glibc-based system or container image, such as Debian.'
    );
  }
  if (ours.length) return 'None of the builds for this architecture suits this machine.';
  return (
    'The package is built for Linux with glibc on x64, 32-bit ARMv7-A hard-float and arm64. ' +
    'A tarvex.node built for this machine can be named with TARVEX_ADDON=/path/to/tarvex.node.'
  );
}

function noBuild(facts, builds) {
  const have = builds.length ? builds.map(describeBuild).join(', ') : 'none';
  return withCode(
    `tarvex: this package has no build for this machine (${machine(facts)}). ` +
      `The package has builds for: ${have}. ${noBuildHint(facts, builds)}`,
    'TARVEX_NO_BUILD',
  );
}

function noStandIn(facts, standIns) {
  const have = Object.keys(standIns).join(', ') || 'none';
  return withCode(
    `tarvex: TARVEX_IPC_LIBRARY=stand-in, but this package has no stand-in ${LIBRARY} for ` +
      `${facts.platform}-${facts.arch} (it has: ${have}).`,
    'TARVEX_NO_BUILD',
  );
}

const HOW_TO_FIX =
  `To fix it, install the driver's ${LIBRARY} into the system library path and run ldconfig, ` +
  `or, where the driver keeps it in a folder of its own, set ` +
  `TARVEX_IPC_LIBRARY=/that/folder/${LIBRARY}. On a board without the driver, ` +
  'TARVEX_IPC_LIBRARY=stand-in uses the stand-in library of the package, which talks to the ' +
  'stand-in daemon (npx tarvexd).';

// What can be said about the library that was found, if any: `found` is the
// file that was looked at and what its ELF header says it is built for.
function diagnosis(linkerMessage, facts, found) {
  if (found && found.machine && !found.machine.suits) {
    return (
      ` The ${LIBRARY} at ${found.file} is built for ${found.machine.name}, not for this ` +
      `machine: this Node.js needs one for ${abiOf(facts.arch)}.`
    );
  }
  if (/wrong ELF class|invalid ELF header|ELF file/i.test(linkerMessage)) {
    return (
      ` A ${LIBRARY} was found but is not built for this machine: this Node.js needs one for ` +
      `${abiOf(facts.arch)}.`
    );
  }
  const symbol = /undefined symbol: (\w+)/.exec(linkerMessage);
  if (symbol) {
    return (
      ` The ${LIBRARY} that was found lacks ${symbol[1]}: it is not the tarvex driver's ` +
      'client library, or not a version the addon can use.'
    );
  }
  return '';
}

// found: { file, machine } for a library beside the addon; preloaded: the
// file loaded first for TARVEX_IPC_LIBRARY, if any.
function libraryNotLoaded(addonFile, facts, cause, { found, preloaded } = {}) {
  const folder = path.dirname(addonFile);
  const looked = preloaded
    ? `TARVEX_IPC_LIBRARY's library ${preloaded} was loaded first, but the addon did not take ` +
      `it: its SONAME must be ${LIBRARY} (readelf -d shows it).`
    : `Looked beside the addon, in ${folder}${path.sep}, and in the system library path ` +
      '(the folders the dynamic linker searches: /etc/ld.so.conf, ldconfig -p).';
  return withCode(
    `tarvex: cannot load ${LIBRARY}, the tarvex driver's client library that tarvex.node ` +
      `(${addonFile}) needs. ${looked}${diagnosis(cause.message, facts, found)} ` +
      `The dynamic linker said: ${cause.message}. ${HOW_TO_FIX}`,
    'TARVEX_LIBRARY_NOT_LOADED',
    cause,
  );
}

function preloadFailed(requested, file, facts, cause, machine) {
  const named = requested === 'stand-in' ? `the package's stand-in ${file}` : file;
  return withCode(
    `tarvex: TARVEX_IPC_LIBRARY=${requested} names ${named}, which cannot be loaded as ${LIBRARY}.` +
      `${diagnosis(cause.message, facts, { file, machine })} The dynamic linker said: ${cause.message}. ` +
      `Set TARVEX_IPC_LIBRARY to the full path of the driver's ${LIBRARY} built for ` +
      `${abiOf(facts.arch)}, or unset it to use the one beside the addon or in the system ` +
      'library path.',
    'TARVEX_LIBRARY_NOT_LOADED',
    cause,
  );
}

function addonNotLoaded(addonFile, facts, cause) {
  return withCode(
    `tarvex: cannot load the addon ${addonFile} on this machine (${machine(facts)}). ` +
      `The dynamic linker said: ${cause.message}`,
    'TARVEX_ADDON_NOT_LOADED',
    cause,
  );
}

module.exports = {
  LIBRARY,
  noBuild,
  noStandIn,
  libraryNotLoaded,
  preloadFailed,
  addonNotLoaded,
};
