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
const { SETTINGS, runNode, sharedChild } = require('./support/child_node');

const RUN_TIMEOUT_MS = 30000;
const SHARED_TIMEOUT_MS = 90000;
const entry = path.join(paths.root, 'lib', 'index.js');
const cli = path.join(paths.root, 'bin', 'tarvex.js');

// Runs Node with `args` and only the given TARVEX_* settings.
async function run(args, env) {
  const r = await runNode(args, { env, only: true, limitMs: RUN_TIMEOUT_MS });
  assert.equal(r.killed, false, `${args.join(' ')}: it hung`);
  return r;
}

// In the child shared by the require() cases, one case: its settings, then
// the package as a fresh require() sees it. Each is refused from stat alone,
// so nothing is loaded that a later case could find, and the loader reads
// the settings at each require() (a failed one leaves nothing cached).
const requireCase = `(c) => {
  for (const name of ${JSON.stringify(SETTINGS)}) delete process.env[name];
  Object.assign(process.env, c.env);
  try {
    require(c.entry);
    return { loaded: true };
  } catch (e) {
    return { code: e.code, message: e.message };
  }
}`;

// The require() cases share one child (see requireCase); the commands and
// the linker's own search of LD_LIBRARY_PATH, read at its start, have
// processes of their own. All side by side: under emulation each start of
// Node costs seconds.
describe('odd files where a library or the addon is looked for', { concurrency: 4 }, () => {
  let tmp;
  let server;
  let shared;
  let beside;
  before(async () => {
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-odd-files-'));
    const fifo = path.join(tmp, 'fifo');
    assert.equal(spawnSync('mkfifo', [fifo]).status, 0, 'mkfifo');
    fs.symlinkSync(fifo, path.join(tmp, 'link-to-fifo'));
    fs.mkdirSync(path.join(tmp, 'folder'));
    server = net.createServer();
    await new Promise((resolve) => server.listen(path.join(tmp, 'socket'), resolve));
    const dir = path.join(tmp, 'package');
    fs.mkdirSync(dir);
    beside = makePackage(dir, { standIn: false });
    assert.equal(spawnSync('mkfifo', [path.join(beside.prebuilds, LIBRARY)]).status, 0, 'mkfifo');
    const cases = requireCases.map((c) => c.make());
    shared = sharedChild(requireCase, cases, requireCases.map((c) => c.what), { limitMs: SHARED_TIMEOUT_MS, only: true });
    shared.start();
  });
  after(async () => {
    await shared?.start(); // its child ends before the FIFOs go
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
  // The require() cases, in the order the shared child runs them: what, the
  // case (once the files exist), and the check of its outcome.
  const requireCases = [];
  const requireTest = (what, make, check) => {
    const i = requireCases.push({ what, make }) - 1;
    it(what, async () => check(await shared.outcome(i)));
  };

  for (const [variable, others, wanted, code, check] of variables) {
    for (const [name, what] of files) {
      requireTest(`${variable} naming ${name}: require() refuses it, saying it is ${what}`,
        () => ({ entry, env: { ...others, [variable]: fileOf(name) } }),
        (r) => {
          const file = fileOf(name);
          assert.equal(r.code, code, r.message);
          assert.ok(r.message.includes(`${variable}=${file} names ${file}, which is ${what}, not ${wanted}`), r.message);
        });
    }

    it(`${variable} naming a FIFO: tarvex read and tarvex doctor --timeout 500 refuse it, exit code 4`, async () => {
      const env = { ...others, [variable]: fileOf('fifo') };
      const [read, doctor] = await Promise.all([
        run([cli, 'read', 'speed'], env),
        run([cli, 'doctor', '--timeout', '500', '--socket', path.join(tmp, 'no.uds')], env),
      ]);
      assert.equal(read.status, 4, read.stderr);
      assert.match(read.stderr, /which is a named pipe \(FIFO\)/);
      assert.equal(doctor.status, 4, doctor.stdout);
      assert.match(doctor.stdout, new RegExp(`^${check} +FAIL +.*which is a named pipe \\(FIFO\\)`, 'm'));
    });
  }

  // The linker's own search opens what it finds under the library's name.
  requireTest('a FIFO under the library\'s name beside the addon is refused, not opened',
    () => ({ entry: path.join(beside.dir, 'lib', 'index.js'), env: {} }),
    (r) => {
      assert.equal(r.code, 'TARVEX_LIBRARY_NOT_LOADED', r.message);
      assert.ok(r.message.includes(`${path.join(beside.prebuilds, LIBRARY)} is a named pipe (FIFO), not a shared library`), r.message);
    });

  it('a FIFO under the library\'s name in LD_LIBRARY_PATH is refused, not opened', async () => {
    const dir = path.join(tmp, 'ld-path');
    fs.mkdirSync(dir);
    assert.equal(spawnSync('mkfifo', [path.join(dir, LIBRARY)]).status, 0, 'mkfifo');
    const env = { TARVEX_ADDON: paths.addon, LD_LIBRARY_PATH: dir };
    const out = await run(['-e', `console.log(JSON.stringify((${requireCase})(${JSON.stringify({ entry, env })})))`], env);
    assert.equal(out.status, 0, out.stderr);
    const r = JSON.parse(out.stdout);
    assert.equal(r.code, 'TARVEX_LIBRARY_NOT_LOADED', r.message);
    assert.ok(r.message.includes(`LD_LIBRARY_PATH folder ${dir}: ${path.join(dir, LIBRARY)} is a named pipe (FIFO)`), r.message);
  });
});
