'use strict';
// What this machine is, as far as choosing a build goes: platform, CPU
// architecture, ARM version and C library. Read lazily, since finding the C
// library costs a diagnostic report (a few milliseconds).
const fs = require('fs');
const os = require('os');

// The ARM version the kernel reports for the CPU: uname's machine
// ("armv6l", "armv7l", "aarch64" for a 64-bit kernel under a 32-bit system).
function armVersionOfMachine(machine) {
  const match = /^armv(\d+)/.exec(machine || '');
  if (match) return Number(match[1]);
  return machine === 'aarch64' || machine === 'arm64' ? 8 : undefined;
}

// The same from /proc/cpuinfo. The model's "(v6l)" comes first: ARMv6 cores
// such as the Raspberry Pi 1's say "CPU architecture: 7" there.
function armVersionOfCpuinfo(text) {
  const model = /\(v(\d+)l\)/.exec(text);
  if (model) return Number(model[1]);
  const architecture = /^CPU architecture\s*:\s*(\d+)/m.exec(text);
  return architecture ? Number(architecture[1]) : undefined;
}

// The ARM version of the CPU itself (an ARMv6 board may run a Node built
// for another version), else the one this Node was built for.
function armVersion(arch) {
  if (arch === 'arm64') return 8;
  if (arch !== 'arm') return undefined;
  const fromMachine = armVersionOfMachine(os.machine());
  if (fromMachine) return fromMachine;
  try {
    const fromCpuinfo = armVersionOfCpuinfo(fs.readFileSync('/proc/cpuinfo', 'latin1'));
    if (fromCpuinfo) return fromCpuinfo;
  } catch {
    // no /proc: fall back on how Node was built
  }
  const built = Number(process.config.variables.arm_version);
  return Number.isInteger(built) && built > 0 ? built : undefined;
}

// The C library the process runs on, from the files it has mapped.
function mappedLibc(maps = readMaps()) {
  const files = maps.split('\n').map((line) => line.split(/\s+/)[5] || '');
  if (files.some((f) => /\/ld-musl-[^/]*$/.test(f))) return 'musl';
  if (files.some((f) => /\/libc\.so\.6$/.test(f))) return 'glibc';
  return 'unknown';
}

function readMaps() {
  try {
    return fs.readFileSync('/proc/self/maps', 'utf8');
  } catch {
    return '';
  }
}

function libc(platform) {
  if (platform !== 'linux') return 'unknown';
  try {
    if (process.report.getReport().header.glibcVersionRuntime) return 'glibc';
  } catch {
    // Deno asks for --allow-sys before it reports: see what the process mapped
    const mapped = mappedLibc();
    if (mapped !== 'unknown') return mapped;
  }
  // musl keeps its dynamic linker under this name on every architecture.
  try {
    if (fs.readdirSync('/lib').some((f) => f.startsWith('ld-musl-'))) return 'musl';
  } catch {
    // no /lib
  }
  return 'unknown';
}

// A getter that works its value out once, when first asked.
function lazy(object, name, compute) {
  let known = false;
  let value;
  Object.defineProperty(object, name, {
    enumerable: true,
    get() {
      if (!known) [known, value] = [true, compute()];
      return value;
    },
  });
}

// The 32-bit ARM builds are for ARMv7-A with hard-float: an older core cannot
// run them. An unknown version is taken to be new enough.
function armTooOld(facts) {
  return facts.arch === 'arm' && facts.armVersion !== undefined && facts.armVersion < 7;
}

const armTooOldReason = (facts) =>
  `This CPU is ARMv${facts.armVersion}; the 32-bit ARM build needs ARMv7-A or newer with hard-float (armhf).`;

function currentFacts() {
  const facts = { platform: process.platform, arch: process.arch, env: process.env };
  lazy(facts, 'libc', () => libc(facts.platform));
  lazy(facts, 'armVersion', () => armVersion(facts.arch));
  return facts;
}

module.exports = { currentFacts, armTooOld, armTooOldReason, armVersionOfMachine, armVersionOfCpuinfo, mappedLibc };
