'use strict';
// Why an open failed, as the command line explains it: real paths of every
// kind, and the permission wording from owner, group and mode.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const net = require('net');
const path = require('path');
const { diagnose, diagnoseOpen, permissionReason, permissionFix, SUN_PATH_BYTES } = require('../../lib/cli/diagnose');
// A socket file left by a daemon killed with SIGKILL: beyond tarvex/testing.
const { startDaemon, tempDir } = require('./support/daemon');

// A path of exactly `bytes` UTF-8 bytes inside `dir`, made of `unit`.
function pathOfBytes(dir, bytes, unit = 'a') {
  const room = bytes - Buffer.byteLength(dir) - 1;
  const unitBytes = Buffer.byteLength(unit);
  return path.join(dir, unit.repeat(Math.floor(room / unitBytes)) + 'a'.repeat(room % unitBytes));
}

describe('the reason an open failed', () => {
  let dir;
  let stale;
  let silent;
  before(async () => {
    dir = tempDir();
    fs.writeFileSync(path.join(dir, 'file'), '');
    fs.mkdirSync(path.join(dir, 'folder'));
    fs.symlinkSync(path.join(dir, 'nowhere'), path.join(dir, 'dangling'));
    const daemon = await startDaemon([]);
    await daemon.stop('SIGKILL'); // leaves its socket file behind, with nobody listening
    stale = daemon.socket;
    silent = net.createServer((conn) => conn.resume()); // accepts, reads and never answers
    await new Promise((resolve) => silent.listen(path.join(dir, 'silent.uds'), resolve));
  });
  after(() => new Promise((resolve) => silent.close(resolve)));

  it('greets whatever listens, and tells a driver from one that refuses or speaks another protocol', async () => {
    const helloReply = (version, status) => {
      const frame = Buffer.alloc(15);
      frame.writeUInt32BE(11, 0);
      frame[4] = 0x81;
      frame.write('TVXP', 5, 'latin1');
      frame.writeUInt16BE(version, 9);
      frame.writeInt32BE(status, 11);
      return frame;
    };
    // Each server answers the greeting its own way, in two pieces where it can.
    const answers = {
      refuses: (conn) => conn.destroy(),
      http: (conn) => conn.once('data', () => conn.end('HTTP/1.1 400 Bad Request\r\n\r\n')),
      version: (conn) => conn.once('data', () => conn.write(helloReply(2, -9))),
      greets: (conn) => conn.once('data', () => {
        const reply = helloReply(1, 0);
        conn.write(reply.subarray(0, 6));
        setTimeout(() => conn.write(reply.subarray(6)), 20);
      }),
      short: (conn) => conn.once('data', () => conn.end(helloReply(1, 0).subarray(0, 9))),
    };
    const servers = [];
    try {
      for (const [name, answer] of Object.entries(answers)) {
        const server = net.createServer((conn) => conn.on('error', () => {}) && answer(conn));
        await new Promise((resolve) => server.listen(path.join(dir, `${name}.uds`), resolve));
        servers.push(server);
      }
      const cases = [
        ['refuses', 'refused', /closed the connection at once/],
        ['http', 'protocol', /speaks another protocol/],
        ['version', 'protocol', /speaks another version of the protocol$/],
        ['greets', 'answers', /answers now/],
        ['short', 'protocol', /speaks another protocol/], // cut short before a whole greeting
        ['silent', 'no-answer', /did not answer the library's greeting within 300 ms/],
      ];
      for (const [name, kind, reason] of cases) {
        const socketPath = path.join(dir, `${name}.uds`);
        const found = await diagnose(socketPath, { timeoutMs: 300 });
        assert.equal(found.path, socketPath);
        assert.equal(found.kind, kind, name);
        assert.match(found.reason, reason, name);
        assert.equal(typeof found.fix, 'string');
      }
    } finally {
      await Promise.all(servers.map((server) => new Promise((resolve) => server.close(resolve))));
    }
  });

  it('gives each finding a kind and a fix', async () => {
    const cases = [
      ['', 'bad-path', /^give the path/],
      [path.join(dir, 'none.uds'), 'missing', /^start the driver/],
      [path.join(dir, 'dangling'), 'missing', /^start the driver that makes .*nowhere, or point the link/],
      [path.join(dir, 'file'), 'not-a-socket', /^give the path of the driver's socket/],
      [path.join(dir, 'file', 'x.uds'), 'not-a-folder', /is a file\)$/],
      [pathOfBytes(dir, 120), 'bad-path', /at most 107 bytes/],
      [stale, 'stale', /^start the driver \(it replaces the stale socket\)$/],
    ];
    for (const [socketPath, kind, fix] of cases) {
      const found = await diagnose(socketPath);
      assert.deepEqual([found.kind, found.reason], [kind, await diagnoseOpen(socketPath)], socketPath);
      assert.match(found.fix, fix, socketPath);
    }
  });

  it('fixes a permission by the group that may, never group root nor a mode for everyone', () => {
    const names = { user: (uid) => (uid === 0 ? 'root' : `u${uid}`), group: (gid) => (gid === 0 ? 'root' : `g${gid}`), self: () => 'app', me: () => ({ uid: 1000, gids: [1000], user: 'app' }) };
    const socket = 0o140000;
    const folder = 0o040000;
    // [owner, group, mode, need, fix]
    const cases = [
      [0, 9, socket | 0o660, 'connect', /^add app to group g9 \(usermod -aG g9 app, then log in again\), or run as a member of it$/],
      [0, 0, socket | 0o660, 'connect', /^do not add app to group root: give the driver's socket a group of its own, SocketGroup=tarvex/],
      [0, 9, socket | 0o600, 'connect', /^make the socket's mode 0660 .*, then add app to group g9/],
      [0, 9, folder | 0o750, 'enter', /^add app to group g9/],
      [0, 0, folder | 0o750, 'enter', /^let app enter \/run\/x through a group of its own/],
      [0, 9, folder | 0o700, 'enter', /^let app enter/],
    ];
    for (const [uid, gid, mode, need, fix] of cases) {
      const text = permissionFix('/run/x', { uid, gid, mode }, need, names);
      assert.match(text, fix, `${gid} ${mode.toString(8)}`);
      assert.doesNotMatch(text, /-aG root|(?<!not add app to )group root|o\+w|0666|0777/);
    }
  });

  it('names what is wrong with the path, the file or the daemon behind it', async () => {
    const cases = [
      ['', /^the socket path is empty$/],
      [path.join(dir, 'none.uds'), /none\.uds does not exist/],
      [path.join(dir, 'no', 'such', 'x.uds'), new RegExp(`^folder ${dir}/no does not exist$`)],
      [path.join(dir, 'file'), /file is a regular file, not a socket$/],
      [path.join(dir, 'folder'), /folder is a folder, not a socket$/],
      [path.join(dir, 'dangling'), /dangling is a symbolic link to .*nowhere, which does not exist$/],
      [path.join(dir, 'file', 'x.uds'), new RegExp(`^${dir}/file is not a folder$`)],
      [pathOfBytes(dir, SUN_PATH_BYTES), /^the path is 108 bytes long; a socket path holds at most 107$/],
      [pathOfBytes(dir, 120, 'é'), /^the path is 120 bytes long/], // bytes, not characters
      [stale, /^nothing listens on .*: the socket is stale/],
      [path.join(dir, 'silent.uds'), /accepts connections on .*silent\.uds but did not answer/],
    ];
    for (const [socketPath, reason] of cases) {
      assert.match(await diagnoseOpen(socketPath), reason, JSON.stringify(socketPath));
    }
  });

  it('takes a path of 107 bytes as a path a socket can have', async () => {
    const longest = pathOfBytes(dir, SUN_PATH_BYTES - 1);
    assert.equal(Buffer.byteLength(longest), 107);
    assert.match(await diagnoseOpen(longest), /does not exist/);
  });

  it('says who may connect, from the owner, the group and the mode', () => {
    const names = { user: (uid) => `u${uid}`, group: (gid) => `g${gid}`, self: () => 'me' };
    const socket = 0o140000;
    const folder = 0o040000;
    const cases = [
      [socket | 0o660, 'connect', 'mode 0660; connecting needs user u7 or group g9'],
      [socket | 0o600, 'connect', 'mode 0600; connecting needs user u7'],
      [socket | 0o640, 'connect', 'mode 0640; connecting needs user u7'], // reading is not enough
      [socket | 0o060, 'connect', 'mode 0060; connecting needs group g9'],
      [socket | 0o444, 'connect', 'mode 0444; connecting needs root'],
      [folder | 0o750, 'enter', 'mode 0750; entering it needs user u7 or group g9'],
      [folder | 0o700, 'enter', 'mode 0700; entering it needs user u7'],
      [folder | 0o1770, 'enter', 'mode 1770; entering it needs user u7 or group g9'],
      [folder | 0o666, 'enter', 'mode 0666; entering it needs root'], // no search bit at all
    ];
    for (const [mode, need, words] of cases) {
      const text = permissionReason('/run/x', { uid: 7, gid: 9, mode }, need, names);
      assert.equal(text, `permission denied: /run/x belongs to u7:g9 with ${words} (you are me)`, mode.toString(8));
    }
  });
});

describe("doctor's view of the socket", () => {
  const { access } = require('../../lib/cli/doctor');
  const socket = 0o140000;
  const me = { uid: 1000, gids: [1000, 27] };
  // [what, owner uid, group gid, mode, who I am, how I may connect (null: not at all)]
  const cases = [
    ['its owner, with the owner write bit', 1000, 5, 0o600, me, 'as its owner'],
    ['its owner, without it', 1000, 1000, 0o460, me, null], // the group bit does not help the owner
    ['a member of its group', 0, 27, 0o660, me, 'as a member of its group'],
    ['a member of its group that may only read', 0, 27, 0o640, me, null],
    ['someone else, on a socket for everyone', 0, 5, 0o666, me, 'as anyone may'],
    ['someone else, on a socket of a group', 0, 5, 0o660, me, null],
    ['root', 5, 5, 0o000, { uid: 0, gids: [0] }, 'as root'],
  ];
  for (const [what, uid, gid, mode, who, how] of cases) {
    it(what, () => assert.equal(access({ uid, gid, mode: socket | mode }, who), how));
  }
});

describe("doctor's fix for a socket one may not connect to", () => {
  const { access } = require('../../lib/cli/doctor');
  const { permissionFix } = require('../../lib/cli/socket_fix');
  const socket = 0o140000;
  const me = { uid: 1000, gids: [1000, 27], user: 'app' };
  // [owner uid, group gid, group name]: mine, another user's, root's, a privileged one's.
  const sockets = [
    [1000, 1000, 'app'],
    [0, 5, 'plant'],
    [0, 27, 'sudo'],
    [0, 0, 'root'],
    [0, 4, 'adm'],
    [6, 6, 'disk'],
    [65534, 65534, 'nogroup'],
  ];
  const UNSAFE = /-aG (root|sudo|adm|disk)\b|group (root|sudo|adm|disk) \(|\b0[0-7]{2}[2367]\b|[ao]\+w/;
  const suggested = (fix) => fix.replace(/with mode \d{4}/g, ''); // "with mode 0002" says what it is

  it('is safe for every mode that refuses: never a group that grants more, never a socket for everyone', () => {
    let refused = 0;
    for (const [uid, gid, group] of sockets) {
      for (let mode = 0; mode <= 0o777; mode++) {
        const stats = { uid, gid, mode: socket | mode };
        if (access(stats, me) !== null) continue;
        refused++;
        const fix = permissionFix(stats, me, group);
        const what = `${uid}:${group} ${mode.toString(8).padStart(4, '0')}: ${fix}`;
        assert.doesNotMatch(suggested(fix), UNSAFE, what);
        if (gid === 0 || ['adm', 'disk', 'nogroup'].includes(group)) assert.match(fix, /SocketGroup=tarvex/, what);
      }
    }
    assert.ok(refused > 1000, `${refused} refusals`);
  });

  // What the fix says, done: the group it names or makes, joined; the mode it names, set.
  function applied(stats, fix) {
    const after = { ...stats };
    const gids = [...me.gids];
    if (/SocketGroup=tarvex/.test(fix)) {
      after.gid = 999;
      gids.push(999);
    } else if (/usermod -aG /.test(fix)) gids.push(stats.gid);
    const mode = /(?:SocketMode=|mode )(0[0-7]{3})/.exec(fix.replace(/with mode \d{4}/g, ''));
    if (mode) after.mode = socket | Number.parseInt(mode[1], 8);
    return access(after, { ...me, gids });
  }

  it('once done, lets the user connect, for every mode that refuses', () => {
    for (const [uid, gid, group] of sockets) {
      for (let mode = 0; mode <= 0o777; mode++) {
        const stats = { uid, gid, mode: socket | mode };
        if (access(stats, me) !== null) continue;
        const fix = permissionFix(stats, me, group);
        assert.notEqual(applied(stats, fix), null, `${uid}:${group} ${mode.toString(8).padStart(4, '0')}: ${fix}`);
      }
    }
  });
});

describe('the kinds of a failed open', () => {
  it('are the same in the diagnosis, docs/api.md and the declarations', () => {
    const fs2 = require('fs');
    const markdown = require('./support/markdown');
    const root = path.join(__dirname, '..', '..');
    const source = fs2.readFileSync(path.join(root, 'lib', 'cli', 'diagnose.js'), 'utf8');
    const given = new Set([...source.matchAll(/finding\(\s*'([a-z-]+)'/g)].map((m) => m[1]));
    const api = fs2.readFileSync(path.join(root, 'docs', 'api.md'), 'utf8');
    const documented = markdown.tableRows(markdown.section(api, 'Why an open failed'))
      .map((cells) => markdown.codeSpans(cells[0])[0])
      .filter((kind) => kind && !['path', 'kind', 'reason', 'fix'].includes(kind));
    const declarations = fs2.readFileSync(path.join(root, 'lib', 'client', 'index.d.ts'), 'utf8');
    const typed = /type TarvexOpenFailureKind =([^;]+);/.exec(declarations)[1].match(/'[a-z-]+'/g).map((k) => k.slice(1, -1));
    assert.deepEqual([...given].sort(), [...documented].sort());
    assert.deepEqual([...typed].sort(), [...documented].sort());
  });
});
