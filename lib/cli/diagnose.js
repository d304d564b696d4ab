'use strict';
// Why a socket path cannot be opened, found from outside: the library only
// says that an open failed. Each check looks at what a user can fix (the path,
// the file, its permissions, the daemon behind it) and says it in one clause,
// with a kind for programs and the fix in another clause. It runs only after
// a failure, and costs a few system calls and at most one connection, whose
// greeting is bounded in time. The command line and TarvexClient (as the
// `cause` of ERR_TARVEX_OPEN) both say what it finds.
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const { permissionFix: socketPermissionFix } = require('./socket_fix');
const { SOCKET_PATH_MAX_BYTES, STATUS } = require('../constants');

const SUN_PATH_BYTES = SOCKET_PATH_MAX_BYTES + 1; // sockaddr_un.sun_path, its NUL included
const PROBE_TIMEOUT_MS = 1000;
const GREETING = Buffer.from([0, 0, 0, 7, 0x01, 0x54, 0x56, 0x58, 0x50, 0, 1]); // hello, "TVXP", version 1
const REPLY_BYTES = 15; // a hello reply: length 11, kind 0x81, "TVXP", u16 version, i32 status
const VERSION_MISMATCH = STATUS.versionMismatch;
const ACCOUNT_FILE_MAX_BYTES = 1 << 20;
// What a permission allows, as the mode's bit for "others" and in words.
const NEEDS = {
  connect: { bit: 0o2, action: 'connecting' }, // a socket is connected to by writing it
  enter: { bit: 0o1, action: 'entering it' },
};

// Resolves to { path, kind, reason, fix }: why `socketPath` cannot be opened
// and what to do about it. Never rejects, since it only adds to an error
// already being reported. Kinds: bad-path, missing, not-a-folder,
// not-a-socket, permission, stale, refused, protocol, no-answer, answers
// (the driver greets now: the failure passed), other.
// `keepAlive` false: the probe does not hold the process open.
async function diagnose(socketPath, { timeoutMs = PROBE_TIMEOUT_MS, names = systemNames, keepAlive = true } = {}) {
  let found;
  try {
    found = pathFinding(socketPath) ?? fileFinding(socketPath, names) ?? (await probeFinding(socketPath, timeoutMs, keepAlive));
  } catch (error) {
    found = other(socketPath, error);
  }
  return { path: socketPath, ...found };
}

// The clause alone, as the command line says it.
async function diagnoseOpen(socketPath, options) {
  return (await diagnose(socketPath, options)).reason;
}

const finding = (kind, reason, fix) => ({ kind, reason, fix });
const other = (socketPath, error) =>
  finding('other', `${socketPath}: ${error.code || error.message}`, "give the path of the driver's socket");
const elsewhere = "start the driver, or give the path of the socket it listens on";

// A path that no socket can have; null when it could be one.
function pathFinding(socketPath) {
  if (socketPath === '') return finding('bad-path', 'the socket path is empty', "give the path of the driver's socket");
  const bytes = Buffer.byteLength(socketPath);
  if (bytes >= SUN_PATH_BYTES) {
    return finding(
      'bad-path',
      `the path is ${bytes} bytes long; a socket path holds at most ${SUN_PATH_BYTES - 1}`,
      `give a path of at most ${SUN_PATH_BYTES - 1} bytes (the driver's socket there too)`,
    );
  }
  return null;
}

function fileFinding(socketPath, names) {
  let stats;
  try {
    stats = fs.statSync(socketPath);
  } catch (error) {
    return missingFinding(socketPath, error, names);
  }
  if (!stats.isSocket()) {
    return finding('not-a-socket', `${socketPath} is ${kindOf(stats)}, not a socket`,
      `give the path of the driver's socket (${socketPath} is not one)`);
  }
  if (!allowed(socketPath, fs.constants.W_OK)) return permissionFinding(socketPath, stats, 'connect', names);
  return null;
}

// The clauses alone, for the checks of the command line.
const pathReason = (socketPath) => pathFinding(socketPath)?.reason ?? null;
const fileReason = (socketPath, names) => fileFinding(socketPath, names)?.reason ?? null;

function missingFinding(socketPath, error, names) {
  switch (error.code) {
    case 'ENOENT':
      return absentFinding(socketPath);
    case 'EACCES':
      return folderPermissionFinding(socketPath, names) ??
        finding('permission', `permission denied: ${socketPath}`, 'run as a user who may enter every folder of the path');
    case 'ENOTDIR': {
      const notFolder = ancestors(socketPath).find((dir) => isFile(dir)) ?? path.dirname(socketPath);
      return finding('not-a-folder', `${notFolder} is not a folder`, `give the path of the driver's socket (${notFolder} is a file)`);
    }
    case 'ELOOP':
      return finding('bad-path', `${socketPath}: too many levels of symbolic links`, "give the path of the driver's socket itself");
    case 'ENAMETOOLONG':
      return finding('bad-path', `${socketPath}: a file name in it is too long`, "give the path of the driver's socket");
    default:
      return other(socketPath, error);
  }
}

function absentFinding(socketPath) {
  const link = readLink(socketPath);
  if (link !== null) {
    return finding('missing', `${socketPath} is a symbolic link to ${link}, which does not exist`,
      `start the driver that makes ${link}, or point the link at the socket the driver listens on`);
  }
  const missing = ancestors(socketPath)
    .reverse()
    .find((dir) => !exists(dir));
  if (missing) return finding('missing', `folder ${missing} does not exist`, elsewhere);
  return finding('missing', `${socketPath} does not exist (no driver has made its socket there)`, elsewhere);
}

// The folders above `socketPath`, nearest first, up to the root or ".".
function ancestors(socketPath) {
  const dirs = [];
  for (let dir = path.dirname(socketPath); ; dir = path.dirname(dir)) {
    dirs.push(dir);
    if (path.dirname(dir) === dir) return dirs;
  }
}

function folderPermissionFinding(socketPath, names) {
  const closed = ancestors(socketPath)
    .reverse()
    .find((dir) => !allowed(dir, fs.constants.X_OK));
  if (!closed) return null;
  return permissionFinding(closed, fs.statSync(closed), 'enter', names);
}

function permissionFinding(target, stats, need, names) {
  return finding('permission', permissionReason(target, stats, need, names), permissionFix(target, stats, need, names));
}

// Says who may do what `need` asks of `target`, from the owner's and the
// group's bits; "others" are left out, since the caller was refused.
function permissionReason(target, stats, need, names) {
  const { bit, action } = NEEDS[need];
  const owner = names.user(stats.uid);
  const group = names.group(stats.gid);
  const mode = (stats.mode & 0o7777).toString(8).padStart(4, '0');
  const ownerMay = (stats.mode & (bit << 6)) !== 0;
  const groupMay = (stats.mode & (bit << 3)) !== 0;
  let who = 'root';
  if (ownerMay && groupMay) who = `user ${owner} or group ${group}`;
  else if (ownerMay) who = `user ${owner}`;
  else if (groupMay) who = `group ${group}`;
  return (
    `permission denied: ${target} belongs to ${owner}:${group} with mode ${mode}; ` +
    `${action} needs ${who} (you are ${names.self()})`
  );
}

// A socket's fix is the command line's (socket_fix.js), so the client and
// `tarvex doctor` give the same advice; a folder wants a group of its own
// too, never group root.
function permissionFix(target, stats, need, names) {
  const me = names.me();
  if (need === 'connect') return socketPermissionFix(stats, me, names.group(stats.gid));
  const groupMay = (stats.mode & (NEEDS.enter.bit << 3)) !== 0;
  if (groupMay && stats.gid !== 0) {
    const group = names.group(stats.gid);
    return `add ${me.user} to group ${group} (usermod -aG ${group} ${me.user}), then start the service again`;
  }
  return `let ${me.user} enter ${target} through a group of its own (chgrp GROUP ${target}; chmod g+x ${target}), or put the socket in a folder ${me.user} may enter`;
}

function kindOf(stats) {
  if (stats.isFile()) return 'a regular file';
  if (stats.isDirectory()) return 'a folder';
  if (stats.isFIFO()) return 'a named pipe';
  if (stats.isCharacterDevice() || stats.isBlockDevice()) return 'a device';
  return 'something else';
}

// Connects and greets: what answers, if anything, within `timeoutMs`.
function probeFinding(socketPath, timeoutMs, keepAlive) {
  return new Promise((resolve) => {
    const socket = net.connect(socketPath);
    let connected = false;
    let received = Buffer.alloc(0);
    let over = false;
    const done = (found) => {
      if (over) return;
      over = true;
      clearTimeout(timer);
      socket.destroy();
      resolve(found);
    };
    const timer = setTimeout(() => done(connected ? silentFinding(socketPath, timeoutMs) : queueFinding(socketPath, timeoutMs)), timeoutMs);
    if (!keepAlive) {
      timer.unref();
      socket.unref();
    }
    socket.once('connect', () => {
      connected = true;
      socket.write(GREETING);
    });
    socket.on('data', (data) => {
      received = Buffer.concat([received, data]).subarray(0, REPLY_BYTES);
      const found = greetingFinding(socketPath, received);
      if (found) done(found);
    });
    // Closed with no whole greeting: refused, or cut short in another protocol.
    const closed = () => done(received.length > 0 ? alienFinding(socketPath) : refusedFinding(socketPath));
    socket.once('end', closed); // Bun may say no more than this
    socket.once('close', closed);
    socket.once('error', (error) => done(connected ? refusedFinding(socketPath) : connectErrorFinding(socketPath, error)));
  });
}

// A verdict once the bytes received say enough; null while they do not.
function greetingFinding(socketPath, bytes) {
  if (bytes.length >= 4 && bytes.readUInt32BE(0) !== REPLY_BYTES - 4) return alienFinding(socketPath);
  if (bytes.length < REPLY_BYTES) return null;
  if (bytes[4] !== 0x81 || bytes.toString('latin1', 5, 9) !== 'TVXP') return alienFinding(socketPath);
  const status = bytes.readInt32BE(11);
  if (status === VERSION_MISMATCH || bytes.readUInt16BE(9) !== 1) {
    return finding('protocol', `the driver on ${socketPath} speaks another version of the protocol`,
      'use a library and a driver of the same protocol version');
  }
  if (status !== 0) return alienFinding(socketPath);
  return finding('answers', `the driver on ${socketPath} answers now; the open failed while it was starting or busy`, 'try again');
}

const alienFinding = (socketPath) =>
  finding('protocol', `the program on ${socketPath} speaks another protocol (not a tarvex driver)`,
    `give the path of the tarvex driver's socket (${socketPath} is another program's)`);

const refusedFinding = (socketPath) =>
  finding('refused', `the driver on ${socketPath} closed the connection at once (no connection slot left for you)`,
    'close some of its other clients, or raise its limits (tarvexd --max-clients, --max-clients-per-user)');

// The old wording stays, so that a reader who knew it finds it.
const silentFinding = (socketPath, timeoutMs) =>
  finding('no-answer',
    `a program accepts connections on ${socketPath} but did not answer the library's greeting within ${timeoutMs} ms ` +
      '(a driver that is stopped, hung or overloaded)',
    'check the driver: if it was stopped, kill -CONT its PID; if it is hung, restart it');

const queueFinding = (socketPath, timeoutMs) =>
  finding('no-answer', `the driver on ${socketPath} does not accept connections (none within ${timeoutMs} ms)`,
    'check the driver: it is hung or overloaded; restart it');

function connectErrorFinding(socketPath, error) {
  switch (error.code) {
    case 'ECONNREFUSED':
      return finding('stale', `nothing listens on ${socketPath}: the socket is stale (its driver has stopped)`,
        'start the driver (it replaces the stale socket)');
    case 'EAGAIN':
      return finding('refused', `the driver on ${socketPath} does not accept connections (its queue is full)`,
        'try again once the driver has caught up; if it stays so, restart it');
    case 'ENOENT':
      return finding('missing', `${socketPath} does not exist (no driver has made its socket there)`, elsewhere);
    case 'EACCES':
    case 'EPERM':
      return finding('permission', `permission denied: ${socketPath}`, 'run as a user who may connect to the socket');
    default:
      return other(socketPath, error);
  }
}

function allowed(file, mode) {
  try {
    fs.accessSync(file, mode);
    return true;
  } catch (error) {
    return error.code !== 'EACCES' && error.code !== 'EPERM';
  }
}

function exists(file) {
  try {
    fs.lstatSync(file);
    return true;
  } catch (error) {
    return error.code !== 'ENOENT';
  }
}

function isFile(file) {
  try {
    return !fs.statSync(file).isDirectory();
  } catch {
    return false;
  }
}

function readLink(file) {
  try {
    return fs.readlinkSync(file);
  } catch {
    return null;
  }
}

// Names for ids from the account files; the number when there is none.
function nameFromFile(file, id) {
  try {
    if (fs.statSync(file).size > ACCOUNT_FILE_MAX_BYTES) return String(id);
    const line = fs
      .readFileSync(file, 'utf8')
      .split('\n')
      .find((entry) => entry.split(':')[2] === String(id));
    return line ? line.split(':')[0] : String(id);
  } catch {
    return String(id);
  }
}

function selfName() {
  try {
    return os.userInfo().username;
  } catch {
    return `uid ${process.getuid()}`;
  }
}

const systemNames = {
  user: (uid) => nameFromFile('/etc/passwd', uid),
  group: (gid) => nameFromFile('/etc/group', gid),
  self: selfName,
  me: () => ({ uid: process.geteuid(), gids: [...new Set([process.getegid(), ...process.getgroups()])], user: selfName() }),
};

module.exports = { diagnose, diagnoseOpen, pathReason, fileReason, permissionReason, permissionFix, systemNames, SUN_PATH_BYTES };
