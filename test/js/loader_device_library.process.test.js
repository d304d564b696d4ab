'use strict';
// The device's libDUVA_IPC_NS_API.so wins over the stand-in, on every
// architecture and in both layouts (the installed package, whose stand-in
// the loader takes by itself only on x64 and only when no driver's library
// is there under any name; a checkout's build, whose stand-in lies beside
// its addon): a driver's library that cannot be used is named, with its
// fix, never shadowed; TARVEX_IPC_LIBRARY=device refuses the stand-in; a
// library TARVEX_IPC_LIBRARY names is the one used, or refused; and
// `tarvex doctor` says which library the process took, and why.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const paths = require('./support/paths');
const { LIBRARY, makePackage, makeCheckout, loadIn, refusalsIn, doctorIn, systemHasLibrary, foreignLibrary } = require('./support/package_copy');
const { aheadOfStandIn, whyThisLibrary } = require('../../lib/native/device_library');
const { planLoad } = require('../../lib/native/plan');

const nosoname = path.join(paths.buildDir, 'nosoname', LIBRARY);

describe('which library wins over a stand-in beside the addon', () => {
  const standIn = '/repo/build/libDUVA_IPC_NS_API.so';
  const standIns = new Set([standIn]);
  const lib = { kind: 'elf', type: 3, machine: 62, soname: LIBRARY };
  const file = (f, usable = true, info = lib) => ({ file: f, info, words: 'an ELF shared library', usable });
  const missing = (dir) => ({ file: `${dir}/${LIBRARY}`, info: { kind: 'missing' }, words: 'not there', usable: false });
  const place = (where, dir, found = missing(dir), versioned = []) => ({ where, dir, found, versioned });
  const beside = place('beside the addon', '/repo/build', file(standIn));
  const system = (found, versioned) => place('the system library path', '/usr/lib/x86_64-linux-gnu', found, versioned);
  const sys = '/usr/lib/x86_64-linux-gnu';
  // [what, places, the decision]
  const cases = [
    ['none anywhere: the stand-in', [beside, system()], {}],
    ['a usable one in the system path: loaded first', [beside, system(file(`${sys}/${LIBRARY}`))], { preload: `${sys}/${LIBRARY}` }],
    ['one whose SONAME is versioned: refused, since loading it first would not do',
      [beside, system(file(`${sys}/${LIBRARY}`, true, { ...lib, soname: `${LIBRARY}.1` }))], { refuse: true }],
    ['a versioned one only: refused', [beside, system(undefined, [file(`${sys}/${LIBRARY}.1`)])], { refuse: true }],
    ['one of another machine: refused', [beside, system(file(`${sys}/${LIBRARY}`, false))], { refuse: true }],
    ['one in LD_LIBRARY_PATH: the linker takes it first', [place('LD_LIBRARY_PATH', '/opt/v', file(`/opt/v/${LIBRARY}`)), beside, system()],
      { linker: true }],
  ];
  for (const [what, places, decision] of cases) {
    it(what, () => assert.deepEqual(aheadOfStandIn(places, standIns), decision));
  }

  it('says why, for the library loaded ahead of the stand-in', () => {
    const facts = { platform: 'linux', arch: 'x64', libc: 'glibc', env: {} };
    const plan = planLoad(facts, { repositoryBuild: '/repo/build/tarvex.node', prebuilds: [], standIns: {} });
    const places = [beside, system(file(`${sys}/${LIBRARY}`))];
    assert.equal(whyThisLibrary(`${sys}/${LIBRARY}`, { plan, places, standIns }),
      `the driver's library, found in the system library path (${sys}), loaded ahead of the stand-in beside the addon`);
  });
});

// Side by side: under emulation each start of Node costs seconds.
describe('the device library for real', { concurrency: 4, skip: systemHasLibrary() && 'a libDUVA_IPC_NS_API.so is installed on this system' }, () => {
  let tmp;
  let shared; // the child of the refused loads (refusalsIn)
  const refusals = [];
  before(() => {
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-device-'));
  });
  after(async () => {
    await shared?.start(); // its child ends before the folders go
    fs.rmSync(tmp, { recursive: true, force: true });
  });
  let count = 0;
  const layouts = {
    package: (options) => makePackage(fs.mkdtempSync(path.join(tmp, 'pkg-')), options),
    checkout: () => makeCheckout(fs.mkdtempSync(path.join(tmp, 'checkout-'))),
  };
  // A folder of its own holding `name`, a copy of `library`.
  const folderWith = (name, library = paths.fakeLibrary) => {
    const dir = path.join(tmp, `folder-${(count += 1)}`);
    fs.mkdirSync(dir);
    fs.copyFileSync(library, path.join(dir, name));
    return dir;
  };

  // [what, layout, set up (pkg) => env, what the load must give, whether
  // the loader refuses it before it maps anything, so that it shares a
  // child with the others that do (refusalsIn): none with LD_LIBRARY_PATH,
  // which the linker reads at the start of a process]
  const refused = (...patterns) => (r, pkg) => {
    assert.equal(r.code, 'TARVEX_LIBRARY_NOT_LOADED', JSON.stringify(r));
    for (const p of patterns) assert.ok(p instanceof RegExp ? p.test(r.message) : r.message.includes(p(pkg)), `${p}: ${r.message}`);
  };
  const mapped = (which) => (r, pkg, env) => assert.equal(r.library, which(pkg, env), JSON.stringify(r));
  const cases = [
    ['a versioned library only, beside the addon, is named with its ln -s, not shadowed by the stand-in', 'package',
      (pkg) => (fs.copyFileSync(paths.fakeLibrary, path.join(pkg.prebuilds, `${LIBRARY}.1`)), {}),
      refused((pkg) => `in ${pkg.prebuilds}/: only ${LIBRARY}.1, no ${LIBRARY}`, (pkg) => `to fix it: ln -s ${LIBRARY}.1 ${pkg.prebuilds}/${LIBRARY}\n`), true],
    ['a versioned library only, in LD_LIBRARY_PATH, is named with its ln -s', 'package',
      () => ({ LD_LIBRARY_PATH: folderWith(`${LIBRARY}.1`) }),
      refused(/LD_LIBRARY_PATH folder \S+: only libDUVA_IPC_NS_API\.so\.1/, /ln -s libDUVA_IPC_NS_API\.so\.1 \S+\/libDUVA_IPC_NS_API\.so/)],
    ...(foreignLibrary() ? [['a library of another architecture beside the addon is named, not shadowed', 'package',
      (pkg) => (fs.copyFileSync(foreignLibrary(), path.join(pkg.prebuilds, LIBRARY)), {}),
      refused(/libDUVA_IPC_NS_API\.so is built for (ARM|AArch64|x86-64)[^\n]*, not for this machine/), true]] : []),
    ['TARVEX_IPC_LIBRARY=device without a driver\'s library refuses the stand-in', 'package',
      () => ({ TARVEX_IPC_LIBRARY: 'device' }), refused(/never taken, since TARVEX_IPC_LIBRARY=device/, /no libDUVA_IPC_NS_API\.so/), true],
    ['TARVEX_IPC_LIBRARY=device takes the library beside the addon', 'package',
      (pkg) => (fs.copyFileSync(paths.fakeLibrary, path.join(pkg.prebuilds, LIBRARY)), { TARVEX_IPC_LIBRARY: 'device' }),
      mapped((pkg) => path.join(pkg.prebuilds, LIBRARY))],
    ["a checkout's build takes its stand-in when there is no driver's library", 'checkout', () => ({}), mapped((pkg) => pkg.standIn)],
    ["a checkout's build refuses its stand-in under TARVEX_IPC_LIBRARY=device", 'checkout',
      () => ({ TARVEX_IPC_LIBRARY: 'device' }), refused(/never taken, since TARVEX_IPC_LIBRARY=device/), true],
    ["a checkout's build takes a driver's library in LD_LIBRARY_PATH", 'checkout',
      () => ({ LD_LIBRARY_PATH: folderWith(LIBRARY) }), mapped((pkg, env) => path.join(env.LD_LIBRARY_PATH, LIBRARY))],
    ["a checkout's build names a versioned-only driver's library instead of its stand-in", 'checkout',
      () => ({ LD_LIBRARY_PATH: folderWith(`${LIBRARY}.1`) }),
      refused(/only libDUVA_IPC_NS_API\.so\.1/, /ln -s libDUVA_IPC_NS_API\.so\.1 /,
        /the stand-in beside the addon, \S+: not taken while a driver's library is installed/)],
  ];
  before(() => {
    for (const r of refusals) {
      r.pkg = layouts[r.layout]();
      r.env = r.setUp(r.pkg);
    }
    shared = refusalsIn(refusals, refusals.map((r) => r.what));
    shared.start();
  });
  for (const [what, layout, setUp, expect, shares] of cases) {
    if (shares) {
      const i = refusals.push({ what: `${layout}: ${what}`, layout, setUp }) - 1;
      it(`${layout}: ${what}`, async () => expect(await shared.outcome(i), refusals[i].pkg, refusals[i].env));
      continue;
    }
    it(`${layout}: ${what}`, async () => {
      const pkg = layouts[layout]();
      const env = setUp(pkg);
      expect(await loadIn(pkg, env), pkg, env);
    });
  }

  // One rule in both layouts: the checkout's build once took its stand-in
  // instead without a word.
  const untaken = [
    ['another SONAME', () => paths.failMalloc, /its SONAME is libfail_malloc\.so, not libDUVA_IPC_NS_API\.so, so the addon does not take it/],
    ['no SONAME', () => nosoname, /its SONAME is missing, not libDUVA_IPC_NS_API\.so, so the addon does not take it/],
  ];
  for (const layout of Object.keys(layouts)) {
    for (const [what, library, words] of untaken) {
      it(`${layout}: refuses a library TARVEX_IPC_LIBRARY names under ${what}`, async () => {
        const r = await loadIn(layouts[layout](), { TARVEX_IPC_LIBRARY: library() });
        assert.equal(r.code, 'TARVEX_LIBRARY_NOT_LOADED', JSON.stringify(r));
        assert.match(r.message, words);
      });
    }
  }

  // [what, layout, set up (pkg) => env, what doctor's why says]
  const whys = [
    ['the stand-in the loader took on x64', 'package', () => ({}),
      /^the package's stand-in, taken on x64, since no driver's libDUVA_IPC_NS_API\.so is installed under any name/, process.arch !== 'x64'],
    ['the stand-in asked for', 'package', () => ({ TARVEX_IPC_LIBRARY: 'stand-in' }), /asked for with TARVEX_IPC_LIBRARY=stand-in/],
    ['a library named by TARVEX_IPC_LIBRARY', 'package', () => ({ TARVEX_IPC_LIBRARY: path.join(folderWith(LIBRARY), LIBRARY) }),
      /^named by TARVEX_IPC_LIBRARY=\//],
    ['a library beside the addon', 'package', (pkg) => (fs.copyFileSync(paths.fakeLibrary, path.join(pkg.prebuilds, LIBRARY)), {}),
      /^the driver's library, found beside the addon$/],
    ["a checkout's stand-in", 'checkout', () => ({}), /^the repository build's stand-in, beside its addon, since no driver's/],
    ["a driver's library in LD_LIBRARY_PATH", 'checkout', () => ({ LD_LIBRARY_PATH: folderWith(LIBRARY) }),
      /^the driver's library, found in LD_LIBRARY_PATH \(\S+\)$/],
  ];
  for (const [what, layout, setUp, why, skip] of whys) {
    it(`${layout}: tarvex doctor says why it uses ${what}`, { skip }, async () => {
      const pkg = layouts[layout]();
      const r = await doctorIn(pkg, setUp(pkg));
      const library = r.checks.find((c) => c.name === 'library');
      assert.equal(library.status, 'ok', JSON.stringify(library));
      assert.match(library.why, why);
    });
  }
});
