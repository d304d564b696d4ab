'use strict';
// Package-shaped folders around the addon of the build under test, and a
// new Node that loads one and says what it got: the loader's tests build
// the layouts a user's install or a checkout has, with libraries missing,
// misplaced or of another kind, and look at what the process mapped.
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const paths = require('./paths');
const { runNode: runChild, sharedChild } = require('./child_node');

const LIBRARY = 'libDUVA_IPC_NS_API.so';
const SETTINGS = ['TARVEX_ADDON', 'TARVEX_IPC_LIBRARY', 'LD_LIBRARY_PATH'];

// As the tarball has it: lib/, one prebuild for this machine, and the
// stand-in kept apart in standin/.
function makePackage(dir, { standIn = true, besideAddon } = {}) {
  const platformDir = `${process.platform}-${process.arch}`;
  fs.cpSync(path.join(paths.root, 'lib'), path.join(dir, 'lib'), { recursive: true });
  const prebuilds = path.join(dir, 'prebuilds', platformDir);
  fs.mkdirSync(prebuilds, { recursive: true });
  const tag = { arm: '.armv7', arm64: '.armv8' }[process.arch] || '';
  const addon = path.join(prebuilds, `node.napi${tag}.glibc.node`);
  fs.copyFileSync(paths.addon, addon);
  if (besideAddon) fs.copyFileSync(besideAddon, path.join(prebuilds, LIBRARY));
  const standIns = path.join(dir, 'standin', platformDir);
  fs.mkdirSync(standIns, { recursive: true });
  if (standIn) fs.copyFileSync(path.join(paths.buildDir, LIBRARY), path.join(standIns, LIBRARY));
  fs.copyFileSync(paths.tarvexd, path.join(standIns, 'tarvexd'));
  return { dir, addon, prebuilds, standIn: path.join(standIns, LIBRARY) };
}

// As a checkout has it after a build: lib/, and build/ with the addon and
// the stand-in library beside it.
function makeCheckout(dir) {
  fs.cpSync(path.join(paths.root, 'lib'), path.join(dir, 'lib'), { recursive: true });
  const build = path.join(dir, 'build');
  fs.mkdirSync(build);
  fs.copyFileSync(paths.addon, path.join(build, 'tarvex.node'));
  fs.copyFileSync(path.join(paths.buildDir, LIBRARY), path.join(build, LIBRARY));
  return { dir, addon: path.join(build, 'tarvex.node'), prebuilds: build, standIn: path.join(build, LIBRARY) };
}

// Runs `script` in a new Node with only the TARVEX_* settings in `env`;
// resolves with what it printed, as JSON. Not blocking: the loader's tests
// run side by side, since under emulation each start of Node costs seconds.
async function runNode(script, env) {
  const set = Object.fromEntries(Object.entries(env).filter(([name, value]) => !SETTINGS.includes(name) || value));
  const r = await runChild(['-e', script], { env: set, only: true, limitMs: 30000 });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

// Loads the package in a new Node; resolves with the error, or which
// libDUVA_IPC_NS_API.so the process mapped.
function loadIn(pkg, env = {}) {
  const script = `
    const fs = require('fs');
    try {
      const t = require(${JSON.stringify(path.join(pkg.dir, 'lib', 'index.js'))});
      const maps = fs.readFileSync('/proc/self/maps', 'utf8').split('\\n');
      const library = maps.map((l) => l.split(/\\s+/)[5]).find((f) => f && f.endsWith('${LIBRARY}'));
      console.log(JSON.stringify({ keys: Object.keys(t), library }));
    } catch (e) {
      const errors = e.errors && e.errors.map((a) => a.message);
      console.log(JSON.stringify({ code: e.code, message: e.message, cause: e.cause && e.cause.message, errors }));
    }`;
  return runNode(script, env);
}

// In the child refusalsIn shares: one case's settings, then its package as
// a fresh require() sees it, and the files mapped since the child started.
const refusalCase = `(() => {
  const fs = require('fs');
  const mappedFiles = () => fs.readFileSync('/proc/self/maps', 'utf8').split('\\n')
    .map((l) => l.split(/\\s+/)[5]).filter((f) => f && f.startsWith('/'));
  const first = new Set(mappedFiles());
  return (c) => {
    for (const name of ${JSON.stringify(SETTINGS)}) delete process.env[name];
    Object.assign(process.env, c.env);
    let r;
    try {
      r = { keys: Object.keys(require(c.entry)) };
    } catch (e) {
      const errors = e.errors && e.errors.map((a) => a.message);
      r = { code: e.code, message: e.message, cause: e.cause && e.cause.message, errors };
    }
    return { ...r, mapped: [...new Set(mappedFiles().filter((f) => !first.has(f)))] };
  };
})()`;

// The loads of `cases` ({ pkg, env }, named by `names`) that the loader
// refuses before it maps anything, one after another in one new Node: the
// loader reads its settings at each require(), and a process where nothing
// was mapped is as good as a new one. outcome(i) resolves as loadIn does;
// a case that left a file mapped fails, since the cases after it would not
// have run as in a new process.
function refusalsIn(cases, names) {
  const shared = sharedChild(refusalCase, cases.map(({ pkg, env = {} }) => ({
    entry: path.join(pkg.dir, 'lib', 'index.js'),
    env: Object.fromEntries(Object.entries(env).filter(([, value]) => value)),
  })), names, { only: true, limitMs: 60000 });
  const outcome = async (i) => {
    const { mapped, ...r } = await shared.outcome(i);
    assert.deepEqual(mapped, [], `${names[i]}: left these mapped, so it cannot share a process (${JSON.stringify(r)})`);
    return r;
  };
  return { start: shared.start, outcome };
}

// What `tarvex doctor` finds in the package, as its JSON (a promise).
function doctorIn(pkg, env = {}) {
  const doctor = JSON.stringify(path.join(pkg.dir, 'lib', 'cli', 'doctor.js'));
  const script = `
    require(${doctor}).runChecks({ socket: '/nowhere/tarvex.uds', timeout: 500 }, () => {})
      .then((r) => console.log(JSON.stringify(r)));`;
  return runNode(script, env);
}

function systemHasLibrary() {
  const r = spawnSync('ldconfig', ['-p'], { encoding: 'utf8' });
  return r.status !== 0 || r.stdout.includes(LIBRARY);
}

// A library of another architecture, for the wrong-architecture cases.
function foreignLibrary() {
  const candidates = {
    x64: ['/usr/arm-linux-gnueabihf/lib/libc.so.6', '/usr/aarch64-linux-gnu/lib/libc.so.6'],
    arm: ['/lib/x86_64-linux-gnu/libc.so.6', '/usr/aarch64-linux-gnu/lib/libc.so.6'],
    arm64: ['/lib/x86_64-linux-gnu/libc.so.6', '/usr/arm-linux-gnueabihf/lib/libc.so.6'],
  }[process.arch] || [];
  return candidates.find((f) => fs.existsSync(f));
}

module.exports = { LIBRARY, makePackage, makeCheckout, loadIn, refusalsIn, doctorIn, systemHasLibrary, foreignLibrary };
