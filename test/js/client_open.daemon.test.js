'use strict';
// Why TarvexClient could not open: ERR_TARVEX_OPEN's cause { path, kind,
// reason, fix }, for every kind of place a socket path can lead to, found in
// bounded time. Also in the message's last sentence, and in the command line.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const paths = require('./support/paths');
const { startDaemon, startNodeServer, tempDir } = require('./support/daemon');
const { scaled } = require('./support/wait');

// The library gives up on a silent driver after this long (read at each open),
// well before the client's own timeout: the open fails, and is explained.
process.env.DV_IPC_NS_TIMEOUT_MS = '300';
process.env.TARVEX_ADDON = paths.addon;
const { TarvexClient, errorCodes } = require('../../lib');

// The diagnosis waits at most 1 s for a greeting; the library 0.3 s.
const BOUND_MS = scaled(5000);
const CHILD_LIMIT_MS = scaled(30000);

const hostileDriver = path.join(__dirname, 'support', 'hostile_driver.js');
const started = [];

async function openFailure(socketPath) {
  const client = new TarvexClient({ path: socketPath, reconnect: false, timeout: 5000 });
  const t0 = Date.now();
  try {
    await client.start();
  } catch (error) {
    return { error, ms: Date.now() - t0 };
  } finally {
    await client.stop();
  }
  throw new Error(`opened ${socketPath}`);
}

function checkCause(error, socketPath, kind, reason, fix) {
  assert.equal(error.code, errorCodes.ERR_TARVEX_OPEN);
  const { cause } = error;
  assert.deepEqual(Object.keys(cause).sort(), ['fix', 'kind', 'path', 'reason']);
  assert.deepEqual([cause.path, cause.kind], [socketPath, kind], error.message);
  assert.match(cause.reason, reason);
  assert.match(cause.fix, fix);
  assert.equal(error.message, `Couldn't open connection to tarvex: ${cause.reason}; ${cause.fix}`);
}

describe('why TarvexClient could not open', () => {
  const places = {};
  let full;
  let holder;
  before(async () => {
    const dir = tempDir();
    places.missing = path.join(dir, 'none.uds');
    places.file = path.join(dir, 'file');
    fs.writeFileSync(places.file, '');
    places.folder = path.join(dir, 'folder');
    fs.mkdirSync(places.folder);
    const stale = await startDaemon(['--quiet']);
    await stale.stop('SIGKILL'); // its socket file stays, with nobody listening
    places.stale = stale.socket;
    // A driver with no slot left: its one connection is taken.
    full = await startDaemon(['--quiet', '--max-clients', '1']);
    places.full = full.socket;
    holder = new TarvexClient({ path: full.socket, connections: 1 });
    await holder.start();
    for (const mode of ['alien', 'silent']) {
      places[mode] = path.join(dir, `${mode}.uds`);
      started.push(await startNodeServer(hostileDriver, [mode, places[mode]]));
    }
  });
  after(async () => {
    await holder.stop();
    await full.stop();
    for (const child of started.splice(0)) child.kill();
  });

  // [place, kind, reason, fix]
  const cases = [
    ['missing', 'missing', /none\.uds does not exist \(no driver has made its socket there\)$/, /^start the driver, or give the path/],
    ['stale', 'stale', /^nothing listens on .*: the socket is stale/, /^start the driver/],
    ['file', 'not-a-socket', /file is a regular file, not a socket$/, /^give the path of the driver's socket/],
    ['folder', 'not-a-socket', /folder is a folder, not a socket$/, /^give the path of the driver's socket/],
    ['full', 'refused', /closed the connection at once \(no connection slot left for you\)$/, /--max-clients/],
    ['alien', 'protocol', /speaks another protocol \(not a tarvex driver\)$/, /tarvex driver's socket/],
    ['silent', 'no-answer', /^a program accepts connections on .*silent\.uds but did not answer the library's greeting within 1000 ms/, /kill -CONT/],
  ];
  for (const [place, kind, reason, fix] of cases) {
    it(`${place}: ${kind}, in bounded time`, async () => {
      const { error, ms } = await openFailure(places[place]);
      checkCause(error, places[place], kind, reason, fix);
      assert.ok(ms < BOUND_MS, `${ms} ms`);
    });
  }

  it('says the same through the reconnecting and error events, and the command line', async () => {
    const daemon = await startDaemon(['--quiet']);
    const c = new TarvexClient({ path: daemon.socket, reconnect: { minDelay: 1, maxDelay: 1, retries: 1 } });
    const heard = [];
    c.on('reconnecting', ({ attempt, error }) => heard.push(['reconnecting', attempt, error.code, error.cause?.kind]));
    const gaveUp = new Promise((resolve) => c.once('error', resolve));
    await c.start();
    await daemon.stop('SIGKILL'); // its socket stays: stale
    await assert.rejects(c.read('x'), { code: 'ERR_TARVEX_LOST' });
    const error = await gaveUp;
    checkCause(error, daemon.socket, 'stale', /the socket is stale/, /^start the driver/);
    // The first try follows the loss; the event gives the error that led to it.
    assert.deepEqual(heard, [['reconnecting', 1, 'ERR_TARVEX_LOST', undefined]]);
    await c.stop();
    const [node, ...nodeArgs] = paths.nodeCommand;
    const cli = spawn(node, [...nodeArgs, path.join(paths.root, 'bin', 'tarvex.js'), 'read', 'x', '--socket', places.file], { env: process.env });
    let err = '';
    cli.stderr.setEncoding('utf8').on('data', (d) => (err += d));
    const code = await new Promise((resolve) => cli.once('exit', resolve));
    assert.equal(code, 3);
    assert.equal(err, `tarvex: Couldn't open connection to tarvex: ${places.file} is a regular file, not a socket\n`);
  });
});

// The socket is root's; the client runs as nobody, in a child process.
describe('permission denied, for a user who may not connect', () => {
  const asRoot = typeof process.getuid === 'function' && process.getuid() === 0 && typeof process.setuid === 'function';
  const skip = asRoot ? false : 'needs root, to run a client as another user';
  let daemon;
  before(async () => {
    if (skip) return;
    daemon = await startDaemon(['--quiet', '--mode', '0660']);
    fs.chmodSync(daemon.dir, 0o755); // nobody may enter the folder, not connect
  });
  after(async () => {
    if (daemon) await daemon.stop();
  });

  function asNobody(socketPath) {
    const [node, ...prefix] = paths.nodeCommand;
    const source = `
      const { TarvexClient } = require(${JSON.stringify(require.resolve('../../lib'))});
      process.setgroups([]);
      process.setgid(65534);
      process.setuid(65534);
      new TarvexClient({ path: process.env.SOCKET, reconnect: false }).start().then(
        () => console.log('{}'),
        (error) => console.log(JSON.stringify({ code: error.code, message: error.message, cause: error.cause })));`;
    const child = spawn(node, [...prefix, '-e', source], { env: { ...process.env, SOCKET: socketPath }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.setEncoding('utf8').on('data', (d) => (out += d));
    child.stderr.setEncoding('utf8').on('data', (d) => (err += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), CHILD_LIMIT_MS);
    return new Promise((resolve) => child.once('exit', (code) => {
      clearTimeout(timer);
      assert.equal(code, 0, err);
      resolve(JSON.parse(out));
    }));
  }

  // [the socket's group, the fix]: never group root; a group of its own then.
  const groups = [
    [0, /^do not add nobody to group root: give the driver's socket a group of its own, SocketGroup=tarvex in its socket unit/],
    [100, /^add nobody to group users \(usermod -aG users nobody, then log in again\), or run as a member of it$/],
  ];
  for (const [gid, fix] of groups) {
    it(`names the owner, the group, the mode and the user, and a safe fix (socket group ${gid})`, { skip }, async () => {
      fs.chownSync(daemon.socket, 0, gid);
      const failure = await asNobody(daemon.socket);
      const group = gid === 0 ? 'root' : 'users';
      assert.equal(failure.code, 'ERR_TARVEX_OPEN');
      assert.equal(failure.cause.kind, 'permission');
      assert.equal(failure.cause.reason,
        `permission denied: ${daemon.socket} belongs to root:${group} with mode 0660; connecting needs user root or group ${group} (you are nobody)`);
      assert.match(failure.cause.fix, fix);
      assert.doesNotMatch(failure.cause.fix, /-aG root|chmod o|0666/);
      assert.equal(failure.message, `Couldn't open connection to tarvex: ${failure.cause.reason}; ${failure.cause.fix}`);
    });
  }
});
