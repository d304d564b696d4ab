'use strict';
// TARVEX_IPC_LIBRARY or TARVEX_ADDON naming something that is no regular
// file: a FIFO would block the dynamic linker's open() for good (require,
// `tarvex read` and `tarvex doctor` all hung), a device may act on being
// opened. Each is refused at once from stat alone, through a symlink too,
// with what the file is; so is such a file under the library's name where
// the linker's search would open it (beside the addon, LD_LIBRARY_PATH).
// Every run is bounded, so a regression fails here instead of hanging the
// suite.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const paths = require('./support/paths');
const { LIBRARY, makePackage } = require('./support/package_copy');

const RUN_TIMEOUT_MS = 30000;
const entry = path.join(paths.root, 'lib', 'index.js');
const cli = path.join(paths.root, 'bin', 'tarvex.js');

// Runs Node with `args` and only the given TARVEX_* settings.
function run(args, env) {
  const childEnv = { ...process.env, ...env };
  for (const name of ['TARVEX_ADDON', 'TARVEX_IPC_LIBRARY', 'LD_LIBRARY_PATH']) if (!(name in env)) delete childEnv[name];
  const [command, ...prefix] = paths.nodeCommand;
  const r = spawnSync(command, [...prefix, ...args], { env: childEnv, encoding: 'utf8', timeout: RUN_TIMEOUT_MS, killSignal: 'SIGKILL' });
  assert.equal(r.error, undefined, `${args.join(' ')}: ${r.error}`); // ETIMEDOUT: it hung
  return r;
}

function requireIn(env) {
  const script = `
    try {
      require(${JSON.stringify(entry)});
      console.log(JSON.stringify({ loaded: true }));
    } catch (e) {
      console.log(JSON.stringify({ code: e.code, message: e.message }));
    }`;
  const r = run(['-e', script], env);
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

describe('odd files where a library or the addon is looked for', () => {
  let tmp;
  let server;
  before(async () => {
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-odd-files-'));
    const fifo = path.join(tmp, 'fifo');
    assert.equal(spawnSync('mkfifo', [fifo]).status, 0, 'mkfifo');
    fs.symlinkSync(fifo, path.join(tmp, 'link-to-fifo'));
    fs.mkdirSync(path.join(tmp, 'folder'));
    server = net.createServer();
    await new Promise((resolve) => server.listen(path.join(tmp, 'socket'), resolve));
  });
  after(async () => {
    await new Promise((resolve) => server.close(resolve));
    fs.rmSync(tmp, { recursive: true, force: true });
  });

  // [the file, what the message says it is]
  const files = [
    ['fifo', 'a named pipe (FIFO)'],
    ['link-to-fifo', 'a named pipe (FIFO)'],
    ['socket', 'a socket'],
    ['/dev/null', 'a character device'],
    ['folder', 'a folder'],
  ];
  const fileOf = (name) => (path.isAbsolute(name) ? name : path.join(tmp, name));
  // [the variable, the other settings, what the file should have been, the error's code]
  const variables = [
    ['TARVEX_IPC_LIBRARY', { TARVEX_ADDON: paths.addon }, 'a shared library', 'TARVEX_LIBRARY_NOT_LOADED', 'library'],
    ['TARVEX_ADDON', {}, 'a tarvex.node (a shared library)', 'TARVEX_ADDON_NOT_LOADED', 'addon'],
  ];

  for (const [variable, others, wanted, code, check] of variables) {
    for (const [name, what] of files) {
      it(`${variable} naming ${name}: require() refuses it, saying it is ${what}`, () => {
        const file = fileOf(name);
        const r = requireIn({ ...others, [variable]: file });
        assert.equal(r.code, code, r.message);
        assert.ok(r.message.includes(`${variable}=${file} names ${file}, which is ${what}, not ${wanted}`), r.message);
      });
    }

    it(`${variable} naming a FIFO: tarvex read and tarvex doctor --timeout 500 refuse it, exit code 4`, () => {
      const env = { ...others, [variable]: fileOf('fifo') };
      const read = run([cli, 'read', 'speed'], env);
      assert.equal(read.status, 4, read.stderr);
      assert.match(read.stderr, /which is a named pipe \(FIFO\)/);
      const doctor = run([cli, 'doctor', '--timeout', '500', '--socket', path.join(tmp, 'no.uds')], env);
      assert.equal(doctor.status, 4, doctor.stdout);
      assert.match(doctor.stdout, new RegExp(`^${check} +FAIL +.*which is a named pipe \\(FIFO\\)`, 'm'));
    });
  }

  // The linker's own search opens what it finds under the library's name.
  it('a FIFO under the library\'s name beside the addon is refused, not opened', () => {
    const dir = path.join(tmp, 'package');
    fs.mkdirSync(dir);
    const pkg = makePackage(dir, { standIn: false });
    assert.equal(spawnSync('mkfifo', [path.join(pkg.prebuilds, LIBRARY)]).status, 0, 'mkfifo');
    const script = `
      try {
        require(${JSON.stringify(path.join(dir, 'lib', 'index.js'))});
        console.log(JSON.stringify({ loaded: true }));
      } catch (e) {
        console.log(JSON.stringify({ code: e.code, message: e.message }));
      }`;
    const r = JSON.parse(run(['-e', script], {}).stdout);
    assert.equal(r.code, 'TARVEX_LIBRARY_NOT_LOADED', r.message);
    assert.ok(r.message.includes(`${path.join(pkg.prebuilds, LIBRARY)} is a named pipe (FIFO), not a shared library`), r.message);
  });

  it('a FIFO under the library\'s name in LD_LIBRARY_PATH is refused, not opened', () => {
    const dir = path.join(tmp, 'ld-path');
    fs.mkdirSync(dir);
    assert.equal(spawnSync('mkfifo', [path.join(dir, LIBRARY)]).status, 0, 'mkfifo');
    const r = requireIn({ TARVEX_ADDON: paths.addon, LD_LIBRARY_PATH: dir });
    assert.equal(r.code, 'TARVEX_LIBRARY_NOT_LOADED', r.message);
    assert.ok(r.message.includes(`LD_LIBRARY_PATH folder ${dir}: ${path.join(dir, LIBRARY)} is a named pipe (FIFO)`), r.message);
  });
});
