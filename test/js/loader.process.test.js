'use strict';
// The package's loader: which addon and which libDUVA_IPC_NS_API.so it picks
// for a machine, what it says when it cannot, and the same for real in a
// package-shaped folder, with libraries missing, misplaced or of another
// architecture.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const paths = require('./support/paths');
const { makePackage, loadIn, refusalsIn, systemHasLibrary, foreignLibrary } = require('./support/package_copy');
const { sharedChild } = require('./support/child_node');
const { planLoad } = require('../../lib/native/plan');
const { parseTags, selectPrebuild } = require('../../lib/native/prebuilds');
const errors = require('../../lib/native/errors');

const LIBRARY = 'libDUVA_IPC_NS_API.so';
const P = '/pkg/prebuilds';
const S = '/pkg/standin';
const prebuild = (dir, file) => {
  const [platform, arch] = dir.split('-');
  return { platform, arch, file: `${P}/${dir}/${file}`, tags: parseTags(file) };
};
const PACKAGE = {
  repositoryBuild: undefined,
  prebuilds: [
    prebuild('linux-arm', 'node.napi.armv7.glibc.node'),
    prebuild('linux-arm64', 'node.napi.armv8.glibc.node'),
    prebuild('linux-x64', 'node.napi.glibc.node'),
  ],
  standIns: {
    'linux-arm': `${S}/linux-arm/${LIBRARY}`,
    'linux-arm64': `${S}/linux-arm64/${LIBRARY}`,
    'linux-x64': `${S}/linux-x64/${LIBRARY}`,
  },
};
const machine = (arch, more = {}) => ({
  platform: 'linux',
  arch,
  libc: 'glibc',
  armVersion: { arm: 7, arm64: 8 }[arch],
  env: {},
  ...more,
});

describe('prebuild names', () => {
  const cases = [
    ['node.napi.armv7.glibc.node', { runtime: 'node', napi: true, armv: 7, libc: 'glibc' }],
    ['node.napi.glibc.node', { runtime: 'node', napi: true, armv: undefined, libc: 'glibc' }],
    ['node.napi.musl.node', { runtime: 'node', napi: true, armv: undefined, libc: 'musl' }],
    ['electron.abi110.node', { runtime: 'electron', napi: false, armv: undefined, libc: undefined }],
  ];
  for (const [file, tags] of cases) {
    it(`reads the tags of ${file}`, () => assert.deepEqual(parseTags(file), tags));
  }
  it('ignores files that are not addons', () => {
    assert.equal(parseTags(LIBRARY), null);
    assert.equal(parseTags('README'), null);
  });
  it('prefers the build tagged for this C library over an untagged one', () => {
    const builds = [prebuild('linux-x64', 'node.napi.node'), prebuild('linux-x64', 'node.napi.glibc.node')];
    assert.equal(selectPrebuild(builds, machine('x64')).file, `${P}/linux-x64/node.napi.glibc.node`);
    const musl = [...builds, prebuild('linux-x64', 'node.napi.musl.node')];
    assert.equal(selectPrebuild(musl, machine('x64', { libc: 'musl' })).file, `${P}/linux-x64/node.napi.musl.node`);
  });
});

describe('the ARM version of the CPU', () => {
  const { armVersionOfMachine, armVersionOfCpuinfo } = require('../../lib/native/platform');
  const machines = [['armv6l', 6], ['armv7l', 7], ['armv8l', 8], ['aarch64', 8], ['x86_64', undefined], ['', undefined]];
  for (const [machine, version] of machines) {
    it(`uname's ${machine || 'nothing'} is ${version}`, () => assert.equal(armVersionOfMachine(machine), version));
  }
  // Excerpts of /proc/cpuinfo: an ARMv6 core reports "CPU architecture: 7".
  const cpuinfos = [
    ['a Raspberry Pi 1 or Zero', 'processor\t: 0\nmodel name\t: ARMv6-compatible processor rev 7 (v6l)\n' +
      'Features\t: half thumb fastmult vfp edsp java tls\nCPU architecture: 7\n', 6],
    ['a Cortex-A7', 'model name\t: ARMv7 Processor rev 5 (v7l)\nCPU architecture: 7\n', 7],
    ['a 64-bit core in 32-bit mode', 'model name\t: ARMv8 Processor rev 4 (v8l)\nCPU architecture: 8\n', 8],
    ['no model name', 'processor\t: 0\nCPU architecture: 7\n', 7],
    ['an x86 machine', 'model name\t: AMD EPYC\nflags\t: fpu vme\n', undefined],
  ];
  for (const [what, text, version] of cpuinfos) {
    it(`reads ${version} from ${what}`, () => assert.equal(armVersionOfCpuinfo(text), version));
  }
});

describe('what the loader decides', () => {
  // [what, facts, package changes, addon, preload, fallback]
  const cases = [
    ['x64: the prebuild, the stand-in only if no library is found', machine('x64'), {},
      `${P}/linux-x64/node.napi.glibc.node`, undefined, `${S}/linux-x64/${LIBRARY}`],
    ['armhf device: the prebuild and whatever library the linker finds', machine('arm'), {},
      `${P}/linux-arm/node.napi.armv7.glibc.node`, undefined, undefined],
    ['an ARMv8 CPU running 32-bit: the ARMv7 build', machine('arm', { armVersion: 8 }), {},
      `${P}/linux-arm/node.napi.armv7.glibc.node`, undefined, undefined],
    ['ARM version unknown: the ARMv7 build', machine('arm', { armVersion: undefined }), {},
      `${P}/linux-arm/node.napi.armv7.glibc.node`, undefined, undefined],
    ['arm64 device', machine('arm64'), {},
      `${P}/linux-arm64/node.napi.armv8.glibc.node`, undefined, undefined],
    ['arm board opting in to the stand-in', machine('arm', { env: { TARVEX_IPC_LIBRARY: 'stand-in' } }), {},
      `${P}/linux-arm/node.napi.armv7.glibc.node`, `${S}/linux-arm/${LIBRARY}`, undefined],
    ['a vendor folder', machine('arm64', { env: { TARVEX_IPC_LIBRARY: `/opt/vendor/lib/${LIBRARY}` } }), {},
      `${P}/linux-arm64/node.napi.armv8.glibc.node`, `/opt/vendor/lib/${LIBRARY}`, undefined],
    ['a vendor library on x64 replaces the stand-in fallback',
      machine('x64', { env: { TARVEX_IPC_LIBRARY: `/opt/v/${LIBRARY}` } }), {},
      `${P}/linux-x64/node.napi.glibc.node`, `/opt/v/${LIBRARY}`, undefined],
    ['a relative library path is made absolute', machine('arm', { env: { TARVEX_IPC_LIBRARY: 'v/lib.so' } }), {},
      `${P}/linux-arm/node.napi.armv7.glibc.node`, path.resolve('v/lib.so'), undefined],
    ['TARVEX_ADDON names the addon; no stand-in steps in', machine('x64', { env: { TARVEX_ADDON: '/b/t.node' } }), {},
      '/b/t.node', undefined, undefined],
    ['a repository build comes before the prebuilds', machine('x64'), { repositoryBuild: '/repo/build/tarvex.node' },
      '/repo/build/tarvex.node', undefined, undefined],
  ];
  for (const [what, facts, changes, addon, preload, fallback] of cases) {
    it(what, () => {
      const plan = planLoad(facts, { ...PACKAGE, ...changes });
      assert.equal(plan.addon.file, addon);
      assert.equal(plan.preload?.file, preload);
      assert.equal(plan.fallback, fallback);
    });
  }

  it('never lets the stand-in step in by itself on ARM', () => {
    for (const arch of ['arm', 'arm64']) {
      const plan = planLoad(machine(arch), PACKAGE);
      assert.equal(plan.preload, undefined, arch);
      assert.equal(plan.fallback, undefined, arch);
    }
  });
});

describe('what the loader says when there is no build', () => {
  const ALL = 'linux-arm (ARMv7, glibc), linux-arm64 (ARMv8, glibc), linux-x64 (glibc)';
  // [what, facts, package changes, patterns the message must match]
  const cases = [
    ['an ARMv6 board', machine('arm', { armVersion: 6 }), {},
      [/architecture arm, ARMv6, C library glibc/, /needs ARMv7-A or newer/, /Raspberry Pi 1 and Zero/]],
    ['a musl system', machine('x64', { libc: 'musl' }), {}, [/C library musl/, /need glibc/, /Alpine/]],
    ['musl on arm64', machine('arm64', { libc: 'musl' }), {}, [/architecture arm64/, /musl/]],
    ['another platform', { ...machine('arm64'), platform: 'darwin' }, {},
      [/platform darwin, architecture arm64/, /TARVEX_ADDON=/]],
    ['another architecture', machine('riscv64'), {}, [/architecture riscv64/, /TARVEX_ADDON=/]],
    ['a package without builds', machine('x64'), { prebuilds: [] }, [/The package has builds for: none\./]],
  ];
  for (const [what, facts, changes, patterns] of cases) {
    it(what, () => {
      const pkg = { ...PACKAGE, ...changes };
      assert.throws(() => planLoad(facts, pkg), (error) => {
        assert.equal(error.code, 'TARVEX_NO_BUILD');
        if (pkg.prebuilds.length) assert.ok(error.message.includes(`The package has builds for: ${ALL}.`), error.message);
        for (const pattern of patterns) assert.match(error.message, pattern);
        // Nothing it advises may be a script the package does not ship.
        assert.doesNotMatch(error.message, /scripts\/|npm run|build\.sh|cmake/);
        return true;
      });
    });
  }

  it('says so when the stand-in is asked for but not there', () => {
    const standIns = { 'linux-x64': PACKAGE.standIns['linux-x64'] };
    const facts = machine('arm64', { env: { TARVEX_IPC_LIBRARY: 'stand-in' } });
    assert.throws(() => planLoad(facts, { ...PACKAGE, standIns }), {
      code: 'TARVEX_NO_BUILD',
      message: /TARVEX_IPC_LIBRARY=stand-in, but this package has no stand-in libDUVA_IPC_NS_API\.so for linux-arm64 \(it has: linux-x64\)/,
    });
  });
});

describe('what the loader says when the library cannot be loaded', () => {
  const addon = `${P}/linux-arm/node.napi.armv7.glibc.node`;
  const missing = new Error(`${LIBRARY}: cannot open shared object file: No such file or directory`);
  const nothing = { kind: 'missing' };
  const armLibrary = { kind: 'elf', type: 3, machine: 40, machineName: 'ARM (32-bit)', soname: LIBRARY };
  const place = (where, dir, found = nothing, versioned = []) => ({
    where,
    dir,
    found: { file: `${dir}/${LIBRARY}`, info: found, words: found.kind === 'missing' ? 'not there' : 'built for x86-64, not for this machine', usable: false },
    versioned: versioned.map((file) => ({ file, info: armLibrary, words: 'an ELF shared library for ARM (32-bit)', usable: true })),
  });
  const beside = (found, versioned) => place('beside the addon', `${P}/linux-arm`, found, versioned);
  const system = (dir, versioned) => place('the system library path', dir, nothing, versioned);
  const noneAnywhere = [beside(), system('/usr/lib/arm-linux-gnueabihf'), system('/usr/lib')];
  // [what, cause, details, patterns the message must match]
  const cases = [
    ['missing everywhere', missing, { places: noneAnywhere },
      [/1\. beside the addon, in \/pkg\/prebuilds\/linux-arm\/: no libDUVA_IPC_NS_API\.so\n/,
        /2\. the system library path \(2 folders\): no libDUVA_IPC_NS_API\.so\n/, /run ldconfig/,
        /TARVEX_IPC_LIBRARY=\/its\/folder\/libDUVA_IPC_NS_API\.so/, /TARVEX_IPC_LIBRARY=stand-in/]],
    ['of another machine beside the addon', missing,
      { places: [beside({ kind: 'elf', type: 3, machine: 62 }), system('/usr/lib')] },
      [/\/pkg\/prebuilds\/linux-arm\/libDUVA_IPC_NS_API\.so is built for x86-64, not for this machine/,
        /replace \/pkg\/prebuilds\/linux-arm\/libDUVA_IPC_NS_API\.so/]],
    ['only under a versioned name in the system folder', missing,
      { places: [beside(), system('/usr/lib/arm-linux-gnueabihf', ['/usr/lib/arm-linux-gnueabihf/libDUVA_IPC_NS_API.so.1'])] },
      [/2\. the system library path \(1 folders\): \/usr\/lib\/arm-linux-gnueabihf\/: only libDUVA_IPC_NS_API\.so\.1, no libDUVA_IPC_NS_API\.so \(the linker wants the name without a version\)\n/,
        /to fix it: ln -s libDUVA_IPC_NS_API\.so\.1 \/usr\/lib\/arm-linux-gnueabihf\/libDUVA_IPC_NS_API\.so\n/]],
    ['only under a versioned name beside the addon', missing,
      { places: [beside(nothing, [`${P}/linux-arm/libDUVA_IPC_NS_API.so.2`]), system('/usr/lib')] },
      [/ln -s libDUVA_IPC_NS_API\.so\.2 \/pkg\/prebuilds\/linux-arm\/libDUVA_IPC_NS_API\.so/]],
    ["not the driver's library", new Error(`${addon}: undefined symbol: dv_ipc_ns_write_var`), { places: noneAnywhere },
      [/lacks dv_ipc_ns_write_var/, /install the driver's own libDUVA_IPC_NS_API\.so/]],
    ['named by TARVEX_IPC_LIBRARY under its versioned SONAME', missing,
      { places: noneAnywhere, preloaded: { file: '/opt/v/libDUVA_IPC_NS_API.so.1', info: { ...armLibrary, soname: 'libDUVA_IPC_NS_API.so.1' } } },
      [/1\. TARVEX_IPC_LIBRARY=\/opt\/v\/libDUVA_IPC_NS_API\.so\.1: loaded, but its SONAME is libDUVA_IPC_NS_API\.so\.1/,
        /2\. beside the addon/,
        new RegExp(`ln -s /opt/v/libDUVA_IPC_NS_API\\.so\\.1 /usr/lib(/arm-linux-gnueabihf)?/libDUVA_IPC_NS_API\\.so`)]],
    ['named by TARVEX_IPC_LIBRARY and lacking a function', new Error('/opt/v/libDUVA_IPC_NS_API.so: undefined symbol: dv_ipc_ns_write_var'),
      { places: noneAnywhere, preloaded: { file: '/opt/v/libDUVA_IPC_NS_API.so', info: armLibrary } },
      [/1\. TARVEX_IPC_LIBRARY=\/opt\/v\/libDUVA_IPC_NS_API\.so: loaded, but it lacks dv_ipc_ns_write_var\n/,
        /to fix it: point TARVEX_IPC_LIBRARY at the tarvex driver's own libDUVA_IPC_NS_API\.so/]],
    ['named by TARVEX_IPC_LIBRARY under another SONAME', missing,
      { places: noneAnywhere, preloaded: { file: '/opt/v/libother.so', info: { ...armLibrary, soname: 'libother.so' } } },
      [/its SONAME is libother\.so/, /whose SONAME is libDUVA_IPC_NS_API\.so/]],
  ];
  for (const [what, cause, details, patterns] of cases) {
    it(what, () => {
      const error = errors.libraryNotLoaded(addon, machine('arm'), cause, details);
      assert.equal(error.code, 'TARVEX_LIBRARY_NOT_LOADED');
      assert.equal(error.cause, cause);
      assert.ok(!error.message.includes(cause.message), "the linker's words are only the cause");
      assert.match(error.message, /^tarvex: cannot load libDUVA_IPC_NS_API\.so, [^\n]+\n {2}tried, in order:\n/);
      assert.match(error.message, /\n {2}see \/\S+\/docs\/device\.md, "When it does not work"$/);
      for (const line of error.message.split('\n')) assert.ok(line.length <= 200, line);
      for (const pattern of patterns) assert.match(error.message, pattern);
    });
  }
});

describe('what the loader says about a file that is not what it was named as', () => {
  let tmp;
  before(() => {
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-files-'));
    fs.writeFileSync(path.join(tmp, 'text'), 'not a library\n');
    fs.writeFileSync(path.join(tmp, 'empty'), '');
    fs.writeFileSync(path.join(tmp, 'junk'), Buffer.from(Array.from({ length: 300 }, (_, i) => (i * 37 + 1) % 256)));
    const damaged = Buffer.alloc(100);
    damaged.write('\x7fELF\x02\x01\x01', 0, 'latin1');
    damaged.writeUInt16LE(3, 16);
    damaged.writeUInt16LE(62, 18);
    damaged.writeBigUInt64LE(0xfffffffn, 0x28); // section headers far past the end
    damaged.writeUInt16LE(64, 0x3a);
    damaged.writeUInt16LE(5, 0x3c);
    fs.writeFileSync(path.join(tmp, 'damaged'), damaged);
    fs.mkdirSync(path.join(tmp, 'folder'));
  });
  after(() => fs.rmSync(tmp, { recursive: true, force: true }));
  const cause = new Error('invalid ELF header');
  // [file, what TARVEX_IPC_LIBRARY's message says it is]
  const cases = [
    ['text', 'is a text file, not a shared library'],
    ['empty', 'is an empty file, not a shared library'],
    ['junk', 'is a file that is neither ELF nor text, not a shared library'],
    ['folder', 'is a folder, not a shared library'],
    ['nowhere', 'does not exist'],
  ];
  for (const [name, words] of cases) {
    it(`TARVEX_IPC_LIBRARY naming ${name === 'nowhere' ? 'nothing' : `a ${name} file`}`, () => {
      const file = path.join(tmp, name);
      const error = errors.preloadFailed(file, file, machine('arm'), cause);
      assert.ok(error.message.startsWith(`tarvex: TARVEX_IPC_LIBRARY=${file} names ${file}, which ${words}\n`), error.message);
      assert.doesNotMatch(error.message, /built for not|invalid ELF header/);
      assert.equal(error.cause, cause);
    });
  }
  it('TARVEX_ADDON naming a text file says so, not what JavaScript thought of it', () => {
    const file = path.join(tmp, 'text');
    const error = errors.addonNotLoaded(file, machine('x64', { env: { TARVEX_ADDON: file } }), cause);
    assert.match(error.message, /TARVEX_ADDON=\S+ names \S+, which is a text file, not a tarvex\.node/);
    assert.equal(error.code, 'TARVEX_ADDON_NOT_LOADED');
  });
  it('reads a damaged ELF header without throwing', () => {
    const { inspectFile } = require('../../lib/native/elf');
    const info = inspectFile(path.join(tmp, 'damaged'));
    assert.equal(info.kind, 'elf');
    assert.equal(info.damaged, true);
  });
  it("reads a library's SONAME and the four functions it defines", () => {
    const { inspectFile } = require('../../lib/native/elf');
    const info = inspectFile(path.join(paths.buildDir, LIBRARY));
    assert.equal(info.soname, LIBRARY);
    for (const f of ['dv_ipc_ns_open_path', 'dv_ipc_ns_read_var', 'dv_ipc_ns_write_var', 'dv_ipc_ns_close']) {
      assert.ok(info.functions.has(f), f);
    }
  });
});

// Side by side: under emulation each start of Node costs seconds.
describe('the loader for real', { concurrency: 4, skip: systemHasLibrary() && 'a libDUVA_IPC_NS_API.so is installed on this system' }, () => {
  let tmp;
  let shared; // the child of the refused loads (refusalsIn)
  const refusals = [];
  before(() => {
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-loader-'));
    for (const r of refusals) Object.assign(r, r.setUp());
    shared = refusalsIn(refusals, refusals.map((r) => r.what));
    shared.start();
  });
  after(async () => {
    await shared?.start(); // its child ends before the folders go
    fs.rmSync(tmp, { recursive: true, force: true });
  });
  const fresh = (name, options) => {
    const dir = path.join(tmp, name);
    fs.mkdirSync(dir);
    return makePackage(dir, options);
  };
  // The loads refused before anything is mapped share one child
  // (refusalsIn): what, the test's options, the case's set up, () => { pkg,
  // env }, and the check of (outcome, pkg).
  const refusedTest = (what, options, setUp, check) => {
    if (options.skip) return it(what, options, () => {});
    const i = refusals.push({ what, setUp }) - 1;
    return it(what, options, async () => check(await shared.outcome(i), refusals[i].pkg));
  };

  it('uses a library beside the addon before the stand-in', async () => {
    const pkg = fresh('beside', { besideAddon: path.join(paths.buildDir, LIBRARY) });
    const r = await loadIn(pkg);
    assert.ok(r.keys.includes('TarvexInterface'), JSON.stringify(r));
    assert.equal(r.library, path.join(pkg.prebuilds, LIBRARY));
  });

  it('on x64 falls back on the stand-in when the linker finds no library', { skip: process.arch !== 'x64' }, async () => {
    const pkg = fresh('fallback');
    assert.equal((await loadIn(pkg)).library, pkg.standIn);
  });

  // The loader chose the stand-in, so no setting of the user's is to blame.
  refusedTest('on x64 says that the stand-in it fell back on would not load, naming no setting', { skip: process.arch !== 'x64' }, () => {
    const pkg = fresh('broken-fallback', { standIn: false });
    fs.writeFileSync(pkg.standIn, 'not a library\n');
    return { pkg };
  }, (r, pkg) => {
    assert.equal(r.code, 'TARVEX_LIBRARY_NOT_LOADED');
    assert.ok(
      r.message.startsWith(
        `tarvex: the dynamic linker found no ${LIBRARY}, and the package's stand-in ${pkg.standIn}, ` +
          'which the loader tried instead, is a text file, not a shared library\n',
      ),
      r.message,
    );
    assert.doesNotMatch(r.message, /TARVEX_IPC_LIBRARY=stand-in/);
    // Both attempts' errors are kept: the addon's without a library, then the stand-in's own.
    assert.equal(r.errors.length, 2, r.message);
    assert.match(r.errors[0], new RegExp(`${LIBRARY}: cannot open shared object file`));
    assert.ok(r.errors[1].includes(pkg.standIn), r.errors[1]);
  });

  it('loads the library TARVEX_IPC_LIBRARY names from a folder of its own', async () => {
    const pkg = fresh('vendor', { standIn: false });
    const vendor = path.join(tmp, 'vendor-lib');
    fs.mkdirSync(vendor);
    fs.copyFileSync(path.join(paths.buildDir, LIBRARY), path.join(vendor, LIBRARY));
    assert.equal((await loadIn(pkg, { TARVEX_IPC_LIBRARY: path.join(vendor, LIBRARY) })).library, path.join(vendor, LIBRARY));
  });

  it('uses the stand-in when asked to with TARVEX_IPC_LIBRARY=stand-in', async () => {
    const pkg = fresh('opt-in');
    assert.equal((await loadIn(pkg, { TARVEX_IPC_LIBRARY: 'stand-in' })).library, pkg.standIn);
  });

  refusedTest('says what to do when there is no library at all', {}, () => ({ pkg: fresh('missing', { standIn: false }) }), (r, pkg) => {
    assert.equal(r.code, 'TARVEX_LIBRARY_NOT_LOADED');
    assert.ok(r.message.includes(`1. beside the addon, in ${pkg.prebuilds}/: no ${LIBRARY}`), r.message);
    assert.match(r.message, /2\. the system library path/);
    assert.match(r.cause, /libDUVA_IPC_NS_API\.so: cannot open shared object file/);
  });

  refusedTest('says when the library beside the addon is of another architecture', { skip: !foreignLibrary() },
    () => ({ pkg: fresh('foreign', { standIn: false, besideAddon: foreignLibrary() }) }), (r) => {
    assert.equal(r.code, 'TARVEX_LIBRARY_NOT_LOADED');
    assert.match(r.message, /libDUVA_IPC_NS_API\.so is built for (ARM|AArch64|x86-64)[^\n]*, not for this machine/);
  });

  refusedTest('says when TARVEX_IPC_LIBRARY names a library of another architecture', { skip: !foreignLibrary() },
    () => ({ pkg: fresh('foreign-vendor'), env: { TARVEX_IPC_LIBRARY: foreignLibrary() } }), (r) => {
    assert.equal(r.code, 'TARVEX_LIBRARY_NOT_LOADED');
    assert.match(r.message, new RegExp(`names ${foreignLibrary().replace(/[.]/g, '\\.')}`));
    assert.match(r.message, /built for (ARM|AArch64|x86-64)/);
    assert.ok(r.cause, 'keeps the linker\'s message');
  });

  it('says when TARVEX_IPC_LIBRARY names a library of another SONAME', async () => {
    const other = paths.failMalloc;
    const r = await loadIn(fresh('soname', { standIn: false }), { TARVEX_IPC_LIBRARY: other });
    assert.equal(r.code, 'TARVEX_LIBRARY_NOT_LOADED');
    assert.match(r.message, /: loaded, but its SONAME is [^\n]+, so the addon does not take it/);
  });

  refusedTest('says when TARVEX_IPC_LIBRARY names nothing', {},
    () => ({ pkg: fresh('nothing'), env: { TARVEX_IPC_LIBRARY: path.join(tmp, 'nope', LIBRARY) } }), (r) => {
    assert.equal(r.code, 'TARVEX_LIBRARY_NOT_LOADED');
    assert.match(r.cause, /cannot open shared object file/);
    assert.match(r.message, /, which does not exist\n/);
  });

  it('names a library found only under its versioned name, with the ln -s that makes it usable', async () => {
    const pkg = fresh('versioned', { standIn: false });
    fs.copyFileSync(paths.fakeLibrary, path.join(pkg.prebuilds, `${LIBRARY}.1`));
    const r = await loadIn(pkg);
    assert.equal(r.code, 'TARVEX_LIBRARY_NOT_LOADED');
    assert.ok(r.message.includes(`in ${pkg.prebuilds}/: only ${LIBRARY}.1, no ${LIBRARY} (the linker wants`), r.message);
    const fix = `ln -s ${LIBRARY}.1 ${pkg.prebuilds}/${LIBRARY}`;
    assert.ok(r.message.includes(`to fix it: ${fix}\n`), r.message);
    fs.symlinkSync(`${LIBRARY}.1`, path.join(pkg.prebuilds, LIBRARY)); // the fix, as given
    assert.ok((await loadIn(pkg)).keys.includes('TarvexInterface'));
  });

  refusedTest('loads TARVEX_ADDON with the dynamic linker, never as JavaScript', {}, () => {
    const script = path.join(tmp, 'addon.js');
    fs.writeFileSync(script, 'process.exitCode = 42; console.log("ran as JavaScript")\n');
    return { pkg: fresh('addon-text'), env: { TARVEX_ADDON: script } };
  }, (r) => {
    assert.equal(r.code, 'TARVEX_ADDON_NOT_LOADED');
    assert.match(r.message, /which is a text file, not a tarvex\.node/);
  });
});

// Both in one child: each only imports and requires the package, which
// loads once in any process.
describe('the entry points', () => {
  // Node's CommonJS export detection must see the names, or a named import fails.
  const entries = [
    ['lib/index.js, as ESM sees CommonJS', 'index.js'],
    ['lib/index.mjs', 'index.mjs'],
  ];
  // A named import of each, then require's class, compared.
  const importCase = `async (c) => {
    const { TarvexInterface } = await import(c.url);
    const required = require(c.cjs);
    return typeof TarvexInterface + ' ' + (TarvexInterface === required.TarvexInterface);
  }`;
  const cjs = path.join(paths.root, 'lib', 'index.js');
  const cases = entries.map(([, file]) => ({ url: require('url').pathToFileURL(path.join(paths.root, 'lib', file)).href, cjs }));
  const shared = sharedChild(importCase, cases, entries.map(([what]) => what), { env: { TARVEX_ADDON: paths.addon } });
  entries.forEach(([what], i) => {
    it(`${what}: a named import gives require's class`, async () => {
      assert.equal(await shared.outcome(i), 'function true');
    });
  });
});

describe('the folders of the system library path', () => {
  const { confFolders } = require('../../lib/native/library_places');
  let tmp;
  before(() => {
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-ldconf-'));
    fs.mkdirSync(path.join(tmp, 'ld.so.conf.d'));
    fs.writeFileSync(path.join(tmp, 'ld.so.conf'), `# comment\n/opt/first/ # trailing\ninclude ${tmp}/ld.so.conf.d/*.conf\n\n/opt/last\n`);
    fs.writeFileSync(path.join(tmp, 'ld.so.conf.d', 'b.conf'), '/usr/lib/b\n');
    fs.writeFileSync(path.join(tmp, 'ld.so.conf.d', 'a.conf'), `/usr/lib/a\ninclude ${tmp}/ld.so.conf\n`); // a loop
    fs.writeFileSync(path.join(tmp, 'ld.so.conf.d', 'c.txt'), '/not/included\n');
  });
  after(() => fs.rmSync(tmp, { recursive: true, force: true }));

  it("follows includes in name order, once each, and ignores comments and what the glob does not match", () => {
    assert.deepEqual(confFolders(path.join(tmp, 'ld.so.conf')), ['/opt/first', '/usr/lib/a', '/usr/lib/b', '/opt/last']);
  });
});

describe('the runtime', () => {
  it("says in one line what Deno's permissions refused, and leaves every other error alone", () => {
    const refused = Object.assign(new Error('Requires ffi access to "/x.node"'), { name: 'NotCapable' });
    const wrapped = new Error('tarvex: cannot load tarvex.node', { cause: refused });
    const deno = { name: 'Deno', version: '2.9.6' };
    // [what, runtime, error, whether it is said as a permission]
    const cases = [
      ['refused itself', deno, refused, true],
      ['refused behind the loader', deno, wrapped, true],
      ['another error under Deno', deno, new Error('invalid ELF header'), false],
      ['an error so named under Node.js', { name: 'Node.js', version: '22.1.0' }, refused, false],
    ];
    for (const [what, runtime, error, said] of cases) {
      const result = errors.runtimePermissions(runtime, error);
      if (!said) {
        assert.equal(result, undefined, what);
        continue;
      }
      assert.equal(result.code, 'TARVEX_RUNTIME_PERMISSIONS', what);
      assert.equal(result.cause, refused, what);
      assert.doesNotMatch(result.message, /\n/, what);
      assert.match(result.message, /^tarvex: Deno 2\.9\.6 did not let the package load: it needs --allow-ffi/, what);
    }
  });

  const { runtimeOf } = require('../../lib/native/runtime');
  // [what, process.versions, globalThis, the runtime's name and version]
  const cases = [
    ['Node.js', { node: '22.1.0' }, {}, 'Node.js', '22.1.0'],
    ['Bun, which sets versions.node too', { node: '24.3.0', bun: '1.2.23' }, {}, 'Bun', '1.2.23'],
    ['Deno by process.versions', { node: '24.2.0', deno: '2.9.6' }, {}, 'Deno', '2.9.6'],
    ['Deno by its global alone', { node: '20.11.1' }, { Deno: { version: { deno: '2.0.0' } } }, 'Deno', '2.0.0'],
  ];
  for (const [what, versions, global, name, version] of cases) {
    it(`tells ${what}`, () => assert.deepEqual(runtimeOf(versions, global), { name, version }));
  }

  it('keeps the event-loop helper for Node.js alone', () => {
    // This process is Node's: the helper is on unless a test turned it off.
    assert.equal(require('../../lib/native/runtime').eventLoopHelper(), true);
  });

  const { mappedLibc } = require('../../lib/native/platform');
  const line = (file) => `7f0000000000-7f0000001000 r-xp 00000000 08:01 1234   ${file}`;
  // [what, the files mapped, the C library]
  const libcCases = [
    ['glibc', ['/usr/bin/deno', '/usr/lib/x86_64-linux-gnu/libc.so.6', '/usr/lib64/ld-linux-x86-64.so.2'], 'glibc'],
    ['musl', ['/usr/bin/deno', '/lib/ld-musl-x86_64.so.1'], 'musl'],
    ['neither (no /proc)', [], 'unknown'],
    ['a library merely named like libc', ['/opt/x/libc.so.6.bak', '/opt/mylibc.so.6x'], 'unknown'],
  ];
  for (const [what, files, libc] of libcCases) {
    it(`tells the C library from the mapped files when the process report is refused: ${what}`, () => {
      assert.equal(mappedLibc(files.map(line).join('\n')), libc);
    });
  }
});
