'use strict';
// The Errors the loader throws. Each message is a few short lines: what
// failed, what was tried and why each did not do, the fix for this machine,
// and where the manual says more. The dynamic linker's own words are only the
// error's cause: they are the same few phrases for very different faults.
const path = require('path');
const { describeBuild } = require('./prebuilds');
const { LIBRARY, VERSIONED, systemFolder } = require('./library_places');
const { inspectFile, describe, suits, isSharedLibrary } = require('./elf');
const { armTooOld, armTooOldReason } = require('./platform');

const DOCS = path.join(__dirname, '..', '..', 'docs', 'device.md');
const SEE = `see ${DOCS}, "When it does not work"`;
const ABI = {
  x64: 'x86-64',
  arm: '32-bit ARMv7-A hard-float (armhf)',
  arm64: '64-bit ARM (aarch64, arm64)',
};

function abiOf(arch) {
  return ABI[arch] || arch;
}

function withCode(lines, code, cause) {
  const message = lines.filter((l) => l !== undefined).join('\n');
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
  if (armTooOld(facts)) {
    return [
      armTooOldReason(facts),
      'ARMv6 boards such as the Raspberry Pi 1 and Zero are not supported.',
    ];
  }
  if (facts.libc === 'musl') {
    return [
      'The builds need glibc, and this system uses musl (as Alpine Linux does):',
      'run the service on a glibc-based system or container image, such as Debian.',
    ];
  }
  if (ours.length) return ['None of the builds for this architecture suits this machine.'];
  return [
    'The package is built for Linux with glibc on x64, 32-bit ARMv7-A hard-float and arm64.',
    'A tarvex.node built for this machine can be named with TARVEX_ADDON=/path/to/tarvex.node.',
  ];
}

function noBuild(facts, builds) {
  const have = builds.length ? builds.map(describeBuild).join(', ') : 'none';
  return withCode(
    [
      `tarvex: this package has no build for this machine (${machine(facts)})`,
      `  The package has builds for: ${have}.`,
      ...noBuildHint(facts, builds).map((l) => `  ${l}`),
      `  ${SEE}`,
    ],
    'TARVEX_NO_BUILD',
  );
}

function noStandIn(facts, standIns) {
  const have = Object.keys(standIns).join(', ') || 'none';
  return withCode(
    [
      `tarvex: TARVEX_IPC_LIBRARY=stand-in, but this package has no stand-in ${LIBRARY} for ` +
        `${facts.platform}-${facts.arch} (it has: ${have})`,
      `  ${SEE}`,
    ],
    'TARVEX_NO_BUILD',
  );
}

// The addon's own refusal of a library whose function is something else.
const NOT_A_FUNCTION = /: (dv_ipc_ns_\w+) is ([^\n]+), not a function$/m;
// The addon's refusals of a library that lacks one of its functions.
const isFunctionProblem = (message) => /undefined symbol: dv_ipc_ns_/.test(message) || NOT_A_FUNCTION.test(message);

// What the linker's message says about a file it refused, in our words, or
// undefined when it says nothing we know.
function linkerReason(message) {
  const missing = /(?:^|: )([^\s:]+\.so[^\s:]*): cannot open shared object file/.exec(message);
  if (missing && missing[1] !== LIBRARY) return `it needs ${missing[1]}, which the dynamic linker cannot find`;
  const version = /version [`'"]?([\w.@]+)[`'"]? not found/.exec(message);
  if (version) return `it needs ${version[1]}, which this system's libraries lack (the system is too old for it)`;
  const symbol = /undefined symbol: (\w+)/.exec(message);
  if (symbol) return `it lacks ${symbol[1]}`;
  const odd = NOT_A_FUNCTION.exec(message);
  if (odd) return `its ${odd[1]} is ${odd[2]}, not a function`;
  if (/position-independent executable/.test(message)) return 'it is a program, not a shared library';
  if (/wrong ELF class/.test(message)) return 'it is built for the other word size (32-bit against 64-bit)';
  return undefined;
}

// The place lines of a failed search, and what the places suggest doing.
function describePlaces(places, facts) {
  const lines = [];
  const fixes = [];
  const system = places.filter((p) => p.where === 'the system library path');
  const system0 = system[0];
  let n = 0;
  for (const place of places) {
    if (place.where === 'the system library path' && place !== system0) continue;
    n += 1;
    if (place === system0) {
      const notable = system.filter((p) => p.found.info.kind !== 'missing' || p.versioned.length);
      const what = notable.length ? notable.map((p) => `${p.dir}${path.sep}: ${placeWords(p, fixes, facts)}`).join('; ') : `no ${LIBRARY}`;
      lines.push(`  ${n}. the system library path (${system.length} folders): ${what}`);
    } else {
      const where = place.where === 'beside the addon' ? `beside the addon, in ${place.dir}${path.sep}` : `${place.where} folder ${place.dir}`;
      lines.push(`  ${n}. ${where}: ${placeWords(place, fixes, facts)}`);
    }
  }
  return { lines, fixes, next: n };
}

function placeWords(place, fixes, facts) {
  const { found, versioned } = place;
  if (found.info.kind !== 'missing') {
    if (!found.usable) fixes.push(`replace ${found.file} (${found.words}) with the driver's library for ${abiOf(facts.arch)}`);
    return `${found.file} is ${found.words}`;
  }
  if (versioned.length === 0) return `no ${LIBRARY}`;
  const usable = versioned.find((v) => v.usable);
  if (usable) fixes.push(`ln -s ${path.basename(usable.file)} ${path.join(place.dir, LIBRARY)}`);
  const names = versioned.map((v) => path.basename(v.file) + (v.usable ? '' : ` (${v.words})`)).join(', ');
  return `only ${names}, no ${LIBRARY} (the linker wants the name without a version)`;
}

const INSTALL_FIX = (facts) => [
  `install the driver's ${LIBRARY} into ${systemFolder(facts.arch)} and run ldconfig,`,
  `or name it: TARVEX_IPC_LIBRARY=/its/folder/${LIBRARY};`,
  'on a board without the driver: TARVEX_IPC_LIBRARY=stand-in (with npx tarvexd)',
];

// tarvex.node was found but its library was not. places: linkerPlaces();
// preloaded: { file, info } of TARVEX_IPC_LIBRARY's library, loaded first;
// standIn: the package's stand-in that was tried last, if any; deviceOnly:
// TARVEX_IPC_LIBRARY=device; passedOver: { file, dir }, the stand-in beside
// the addon that was not taken, and the folder of the driver's library when
// LD_LIBRARY_PATH would put it first.
function libraryNotLoaded(addonFile, facts, cause, { places = [], preloaded, standIn, deviceOnly, passedOver } = {}) {
  const lines = [`tarvex: cannot load ${LIBRARY}, the tarvex driver's client library that ${addonFile} needs`];
  const tried = [];
  const fixes = [];
  let n = 0;
  const reason = linkerReason(cause.message);
  const soname = preloaded && preloaded.info && preloaded.info.soname;
  if (preloaded && soname === LIBRARY) {
    // Taken under its SONAME, and refused for what it lacks.
    n += 1;
    tried.push(`  ${n}. TARVEX_IPC_LIBRARY=${preloaded.file}: loaded, but ${reason || 'the addon refused it (the cause says why)'}`);
    fixes.push(`point TARVEX_IPC_LIBRARY at the tarvex driver's own ${LIBRARY}, a version that has all four functions`);
  } else if (preloaded) {
    n += 1;
    tried.push(
      `  ${n}. TARVEX_IPC_LIBRARY=${preloaded.file}: loaded, but its SONAME is ${soname || 'missing'}, ` +
        `not ${LIBRARY}, so the addon does not take it`,
    );
    if (soname && (VERSIONED.test(soname) || VERSIONED.test(path.basename(preloaded.file)))) {
      // A named library counts only under its SONAME, even once linked.
      fixes.push(`ln -s ${preloaded.file} ${path.join(systemFolder(facts.arch), LIBRARY)}, then unset TARVEX_IPC_LIBRARY`);
    } else {
      fixes.push(`point TARVEX_IPC_LIBRARY at the driver's library whose SONAME is ${LIBRARY} (readelf -d shows it)`);
    }
  }
  const described = describePlaces(places, facts);
  tried.push(...described.lines.map((l) => l.replace(/^ {2}(\d+)\./, (_, i) => `  ${Number(i) + n}.`)));
  n += described.next;
  fixes.push(...described.fixes);
  if (standIn) {
    n += 1;
    tried.push(`  ${n}. the package's stand-in, ${standIn}`);
  }
  if (passedOver) {
    n += 1;
    tried.push(`  ${n}. the stand-in beside the addon, ${passedOver.file}: not taken while a driver's library is installed`);
    if (passedOver.dir) fixes.push(`put the driver's folder ahead of the stand-in: LD_LIBRARY_PATH=${passedOver.dir}`);
  } else if (deviceOnly) {
    n += 1;
    tried.push(`  ${n}. the stand-in: never taken, since TARVEX_IPC_LIBRARY=device`);
  }
  if (reason && !fixes.length && isFunctionProblem(cause.message)) {
    tried.push(`  the ${LIBRARY} the linker took: ${reason}: it is not the tarvex driver's client library, or too old`);
    fixes.push(`install the driver's own ${LIBRARY}`);
  } else if (reason && !fixes.length) {
    tried.push(`  the ${LIBRARY} the linker took: ${reason}`);
  }
  if (tried.length) lines.push('  tried, in order:', ...tried);
  if (fixes.length > 1) lines.push('  to fix it, one of:', ...fixes.map((l) => `    ${l}`));
  else {
    const fix = fixes.length ? fixes : INSTALL_FIX(facts);
    lines.push(`  to fix it: ${fix[0]}`, ...fix.slice(1).map((l) => `    ${l}`));
  }
  lines.push(`  ${SEE}`);
  return withCode(lines, 'TARVEX_LIBRARY_NOT_LOADED', cause);
}

// What a file named to be loaded is, when that alone says why it cannot be
// (after "which"); undefined for a shared library of this machine.
function fileWords(info, facts, what) {
  if (info.kind === 'missing') return 'does not exist';
  if (isSharedLibrary(info) && !suits(info, facts.arch)) {
    return `is built for ${info.machineName}, not for this machine: this Node.js needs one for ${abiOf(facts.arch)}`;
  }
  if (isSharedLibrary(info)) return undefined;
  return `is ${describe(info)}, not ${what}`;
}

function refusal(info, facts, what, cause) {
  const words = fileWords(info, facts, what);
  if (words) return words;
  const reason = linkerReason(cause.message);
  return reason ? `cannot be loaded: ${reason}` : 'the dynamic linker refused (its words are the cause)';
}

// requested: TARVEX_IPC_LIBRARY's value, or undefined when the loader tried
// the package's stand-in by itself, with no setting to blame.
function preloadFailed(requested, file, facts, cause, info = inspectFile(file)) {
  const words = refusal(info, facts, 'a shared library', cause);
  if (requested === undefined) {
    return withCode(
      [
        `tarvex: the dynamic linker found no ${LIBRARY}, and the package's stand-in ${file}, ` +
          `which the loader tried instead, ${words}`,
        `  to fix it: reinstall the package, or install the driver's ${LIBRARY} into ${systemFolder(facts.arch)}`,
        `    or name it: TARVEX_IPC_LIBRARY=/its/folder/${LIBRARY}`,
        `  ${SEE}`,
      ],
      'TARVEX_LIBRARY_NOT_LOADED',
      cause,
    );
  }
  const named = requested === 'stand-in' ? `the package's stand-in ${file}` : file;
  return withCode(
    [
      `tarvex: TARVEX_IPC_LIBRARY=${requested} names ${named}, which ${words}`,
      `  to fix it: set TARVEX_IPC_LIBRARY to the full path of the driver's ${LIBRARY} for ${abiOf(facts.arch)},`,
      '    or unset it to use the one beside the addon or in the system library path',
      `  ${SEE}`,
    ],
    'TARVEX_LIBRARY_NOT_LOADED',
    cause,
  );
}

// Deno refuses what its permissions do not allow (error name NotCapable),
// the addon itself without --allow-ffi; undefined for any other error.
function runtimePermissions(runtime, error) {
  const refused = (e) => e && e.name === 'NotCapable';
  if (runtime.name !== 'Deno' || !(refused(error) || refused(error.cause))) return undefined;
  return withCode(
    [
      `tarvex: Deno ${runtime.version} did not let the package load: it needs --allow-ffi (for its native addon), ` +
        '--allow-read and --allow-env (deno run --allow-ffi --allow-read --allow-env ...)',
    ],
    'TARVEX_RUNTIME_PERMISSIONS',
    refused(error) ? error : error.cause,
  );
}

function addonNotLoaded(addonFile, facts, cause, info = inspectFile(addonFile)) {
  const words = refusal(info, facts, 'a tarvex.node (a shared library)', cause);
  const named = facts.env.TARVEX_ADDON ? `TARVEX_ADDON=${facts.env.TARVEX_ADDON} names ${addonFile}` : `the addon ${addonFile}`;
  return withCode(
    [
      `tarvex: cannot load tarvex.node on this machine (${machine(facts)}): ${named}, which ${words}`,
      facts.env.TARVEX_ADDON
        ? '  to fix it: name a tarvex.node built for this machine, or unset TARVEX_ADDON to use the package\'s own'
        : '  to fix it: reinstall the package; its prebuilds need glibc 2.17 and GCC 6\'s C++ runtime or newer',
      `  ${SEE}`,
    ],
    'TARVEX_ADDON_NOT_LOADED',
    cause,
  );
}

module.exports = {
  LIBRARY,
  DOCS,
  noBuild,
  noStandIn,
  libraryNotLoaded,
  preloadFailed,
  addonNotLoaded,
  runtimePermissions,
  linkerReason,
  isFunctionProblem,
  abiOf,
};
