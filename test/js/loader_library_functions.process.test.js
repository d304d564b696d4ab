'use strict';
// A libDUVA_IPC_NS_API.so that lacks one of the four functions the addon
// calls is refused when the package loads, with the function and the
// library's path, and the process goes on. Bound lazily, the missing function
// would otherwise end the process at its first call (a symbol lookup error,
// exit 127).
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const paths = require('./support/paths');

const LIBRARY = 'libDUVA_IPC_NS_API.so';
const FUNCTIONS = ['dv_ipc_ns_open_path', 'dv_ipc_ns_read_var', 'dv_ipc_ns_write_var', 'dv_ipc_ns_close'];
const HASHES = ['gnu', 'sysv'];
const fixture = (hash, folder) => path.join(paths.buildDir, 'partial', hash, folder, LIBRARY);

const RUN_TIMEOUT_MS = 60000;

// Loads `entry` in a new Node and uses every function of the library; prints
// what happened. Exits 0 unless something ends the process itself.
async function useIn(entry, env) {
  const script = `
    try {
      const { TarvexInterface } = require(${JSON.stringify(entry)});
      const t = new TarvexInterface();
      t.start('/nowhere/tarvex.uds');
      t.write('speed', t.read('speed'));
      t.stop();
      console.log(JSON.stringify({ loaded: true }));
    } catch (e) {
      console.log(JSON.stringify({ message: e.message, cause: e.cause && e.cause.message }));
    }`;
  const childEnv = { ...process.env, ...env };
  for (const name of ['TARVEX_ADDON', 'TARVEX_IPC_LIBRARY', 'LD_LIBRARY_PATH']) {
    if (!(name in env)) delete childEnv[name];
  }
  const [command, ...prefix] = paths.nodeCommand;
  const child = spawn(command, [...prefix, '-e', script], { env: childEnv });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => (stdout += d));
  child.stderr.on('data', (d) => (stderr += d));
  const timer = setTimeout(() => child.kill('SIGKILL'), RUN_TIMEOUT_MS);
  const ended = new Promise((resolve) => {
    child.once('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal });
    });
  });
  const { status, signal } = await ended;
  assert.equal(status, 0, `status ${status}, signal ${signal}: ${stderr}`);
  assert.equal(stderr, '');
  return JSON.parse(stdout);
}

// The package's folders in a new folder of `parent`, with `library` beside
// the addon.
function packageBeside(parent, name, library) {
  const dir = path.join(parent, name);
  fs.cpSync(path.join(paths.root, 'lib'), path.join(dir, 'lib'), { recursive: true });
  const tag = { arm: '.armv7', arm64: '.armv8' }[process.arch] || '';
  const prebuilds = path.join(dir, 'prebuilds', `${process.platform}-${process.arch}`);
  fs.mkdirSync(prebuilds, { recursive: true });
  fs.copyFileSync(paths.addon, path.join(prebuilds, `node.napi${tag}.glibc.node`));
  fs.copyFileSync(library, path.join(prebuilds, LIBRARY));
  return { entry: path.join(dir, 'lib', 'index.js'), library: path.join(prebuilds, LIBRARY) };
}

// Side by side: under emulation each start of Node costs seconds.
describe('a library that lacks one of the four functions', { concurrency: 4 }, () => {
  let tmp;
  before(() => {
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-partial-'));
  });
  after(() => fs.rmSync(tmp, { recursive: true, force: true }));

  // [how it is found, (hash, folder) => { entry, env, library }, whether the package's loader is used]
  const ways = [
    ['the addon, through the linker\'s search path', (hash, folder) => ({
      entry: paths.addon, env: { LD_LIBRARY_PATH: path.dirname(fixture(hash, folder)) }, library: fixture(hash, folder),
    }), false],
    ['the package, through TARVEX_IPC_LIBRARY', (hash, folder) => ({
      entry: path.join(paths.root, 'lib', 'index.js'),
      env: { TARVEX_ADDON: paths.addon, TARVEX_IPC_LIBRARY: fixture(hash, folder) },
      library: fixture(hash, folder),
    }), true],
    ['the package, beside the addon', (hash, folder) => ({
      ...packageBeside(tmp, `${hash}-${folder}`, fixture(hash, folder)), env: {},
    }), true],
  ];

  for (const [way, make, throughPackage] of ways) {
    for (const hash of HASHES) {
      for (const missing of FUNCTIONS) {
        it(`${way}: refuses one without ${missing} (${hash} hash table)`, async () => {
          const { entry, env, library } = make(hash, missing);
          const r = await useIn(entry, env);
          assert.equal(r.loaded, undefined, 'loaded');
          const said = `${library}: undefined symbol: ${missing}`;
          if (throughPackage) {
            assert.ok(r.message.includes(missing), r.message);
            assert.ok(r.cause.includes(said) || r.message.includes(said), JSON.stringify(r));
          } else {
            assert.equal(r.message, said);
          }
        });
      }
      it(`${way}: takes one with all four (${hash} hash table)`, async () => {
        const { entry, env } = make(hash, 'complete');
        assert.deepEqual(await useIn(entry, env), { loaded: true });
      });
    }
  }
});

// A dv_ipc_ns_read_var the library defines, but not as code the addon may
// jump to. Taken, the first read() ends the process with SIGSEGV; refused, the
// package and `tarvex doctor` say what the symbol is instead.
describe('a library whose dv_ipc_ns_read_var is not a function', { concurrency: 4 }, () => {
  let tmp;
  before(() => {
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-odd-'));
  });
  after(() => fs.rmSync(tmp, { recursive: true, force: true }));
  const odd = (kind) => path.join(paths.buildDir, 'odd', kind, LIBRARY);
  const tarvexCli = path.join(paths.root, 'bin', 'tarvex.js');
  // [the fixture, what the refusal says it is]
  const kinds = [
    ['data', 'a data object'],
    ['absolute', 'an absolute symbol'],
    ['absolute_function', 'an absolute symbol'],
    ['tls', 'a thread-local variable'],
    ['function_in_data', 'outside the executable code'],
  ];
  const refusal = (kind, words) => `${odd(kind)}: dv_ipc_ns_read_var is ${words}, not a function`;

  // The two cases named by TARVEX_IPC_LIBRARY share a process: the same
  // settings at its start, and the doctor then loads the package again as in
  // a fresh process, the refused library being the one loaded either way.
  // (Once loaded, a library stays the one the addon binds to, so no case of
  // another library can share it.) What require() threw, then the doctor's
  // output and exit.
  const runs = new Map();
  const refusedThenDoctor = (kind) => {
    if (!runs.has(kind)) runs.set(kind, doctorAfterRequire(kind));
    return runs.get(kind);
  };
  async function doctorAfterRequire(kind) {
    const env = { ...process.env, TARVEX_ADDON: paths.addon, TARVEX_IPC_LIBRARY: odd(kind) };
    delete env.LD_LIBRARY_PATH;
    const script = `
      try {
        require(${JSON.stringify(path.join(paths.root, 'lib', 'index.js'))});
        console.log(JSON.stringify({ loaded: true }));
      } catch (e) {
        console.log(JSON.stringify({ message: e.message, cause: e.cause && e.cause.message }));
      }
      process.argv.splice(1, Infinity, ${JSON.stringify(tarvexCli)}, 'doctor', '--socket', '/nowhere/tarvex.uds');
      require(process.argv[1]);`;
    const [command, ...prefix] = paths.nodeCommand;
    const child = spawn(command, [...prefix, '-e', script], { env });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), RUN_TIMEOUT_MS);
    const [status, signal] = await new Promise((resolve) => child.once('close', (...a) => resolve(a)));
    clearTimeout(timer);
    const end = stdout.indexOf('\n');
    assert.ok(end > 0, `status ${status}, signal ${signal}: ${stdout}${stderr}`);
    return { required: JSON.parse(stdout.slice(0, end)), status, signal, out: stdout.slice(end + 1) + stderr };
  }

  for (const [kind, words] of kinds) {
    it(`${kind}: the addon itself refuses it`, async () => {
      const r = await useIn(paths.addon, { LD_LIBRARY_PATH: path.dirname(odd(kind)) });
      assert.equal(r.message, refusal(kind, words));
    });
    it(`${kind}: the package refuses it, named by TARVEX_IPC_LIBRARY`, async () => {
      const { required: r } = await refusedThenDoctor(kind);
      assert.equal(r.loaded, undefined, 'loaded');
      assert.ok(r.message.includes(`TARVEX_IPC_LIBRARY=${odd(kind)}: loaded, but its dv_ipc_ns_read_var is ${words}, not a function`), r.message);
      assert.equal(r.cause, refusal(kind, words));
    });
    it(`${kind}: tarvex doctor refuses it, exit code 4`, async () => {
      const { status, signal, out } = await refusedThenDoctor(kind);
      assert.equal(signal, null, out);
      assert.equal(status, 4, out);
      assert.match(out, /^library +FAIL +cannot load libDUVA_IPC_NS_API\.so/m);
      assert.ok(out.includes(`its dv_ipc_ns_read_var is ${words}, not a function`), out);
    });
    it(`${kind}: the package refuses it beside the addon, saying what the file holds`, async () => {
      const { entry, library } = packageBeside(tmp, `odd-${kind}`, odd(kind));
      const r = await useIn(entry, {});
      assert.equal(r.loaded, undefined, 'loaded');
      assert.ok(r.message.includes(`${library} is an ELF shared library for `), r.message);
      assert.ok(r.message.includes(`but its dv_ipc_ns_read_var is ${words}, not a function`), r.message);
    });
  }

  it('takes one that is an indirect function (picked by a resolver at load)', async () => {
    const [direct, named] = await Promise.all([
      useIn(paths.addon, { LD_LIBRARY_PATH: path.dirname(odd('ifunc')) }),
      useIn(path.join(paths.root, 'lib', 'index.js'), { TARVEX_ADDON: paths.addon, TARVEX_IPC_LIBRARY: odd('ifunc') }),
    ]);
    assert.deepEqual(direct, { loaded: true });
    assert.deepEqual(named, { loaded: true });
  });
});

// As vendors install it, and as the ln -s the loader advises leaves it: the
// file libDUVA_IPC_NS_API.so.1, whose SONAME is that name too, under the
// plain name through a symlink. The check must not pass it over for its
// SONAME: without dv_ipc_ns_read_var, the first read() ended the process
// (a symbol lookup error, exit 127).
describe('a library whose SONAME is versioned, found through the plain name', () => {
  const dir = path.join(paths.buildDir, 'versioned');
  it('is checked, and refused for the function it lacks', async () => {
    const r = await useIn(paths.addon, { LD_LIBRARY_PATH: dir });
    assert.equal(r.message, `${path.join(dir, LIBRARY)}: undefined symbol: dv_ipc_ns_read_var`);
  });
});
