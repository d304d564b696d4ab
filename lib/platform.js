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

function libc(platform) {
  if (platform !== 'linux') return 'unknown';
  const header = process.report.getReport().header;
  if (header.glibcVersionRuntime) return 'glibc';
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

function currentFacts() {
  const facts = { platform: process.platform, arch: process.arch, env: process.env };
  lazy(facts, 'libc', () => libc(facts.platform));
  lazy(facts, 'armVersion', () => armVersion(facts.arch));
  return facts;
}

module.exports = { currentFacts, armVersionOfMachine, armVersionOfCpuinfo };
