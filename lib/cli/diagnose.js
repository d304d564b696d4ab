'use strict';
// Why a socket path cannot be opened, found from outside: the library only
// says that an open failed. Each check looks at what a user can fix (the path,
// the file, its permissions, the daemon behind it) and says it in one clause.
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');

const SUN_PATH_BYTES = 108; // sockaddr_un.sun_path, its NUL included
const PROBE_TIMEOUT_MS = 1000;
const ACCOUNT_FILE_MAX_BYTES = 1 << 20;
// What a permission allows, as the mode's bit for "others" and in words.
const NEEDS = {
  connect: { bit: 0o2, action: 'connecting' }, // a socket is connected to by writing it
  enter: { bit: 0o1, action: 'entering it' },
};

// Resolves to a clause that says why `socketPath` cannot be opened; never
// rejects, since it only adds to an error already being reported.
async function diagnoseOpen(socketPath, { timeoutMs = PROBE_TIMEOUT_MS, names = systemNames } = {}) {
  try {
    return pathReason(socketPath) ?? fileReason(socketPath, names) ?? (await connectReason(socketPath, timeoutMs));
  } catch (error) {
    return `${socketPath}: ${error.code || error.message}`;
  }
}

// A path that no socket can have; null when it could be one.
function pathReason(socketPath) {
  if (socketPath === '') return 'the socket path is empty';
  const bytes = Buffer.byteLength(socketPath);
  if (bytes >= SUN_PATH_BYTES) {
    return `the path is ${bytes} bytes long; a socket path holds at most ${SUN_PATH_BYTES - 1}`;
  }
  return null;
}

function fileReason(socketPath, names) {
  let stats;
  try {
    stats = fs.statSync(socketPath);
  } catch (error) {
    return missingReason(socketPath, error, names);
  }
  if (!stats.isSocket()) return `${socketPath} is ${kindOf(stats)}, not a socket`;
  if (!allowed(socketPath, fs.constants.W_OK)) {
    return permissionReason(socketPath, stats, 'connect', names);
  }
  return null;
}

function missingReason(socketPath, error, names) {
  switch (error.code) {
    case 'ENOENT':
      return absentReason(socketPath);
    case 'EACCES':
      return folderPermissionReason(socketPath, names) ?? `permission denied: ${socketPath}`;
    case 'ENOTDIR': {
      const notFolder = ancestors(socketPath).find((dir) => isFile(dir));
      return `${notFolder ?? path.dirname(socketPath)} is not a folder`;
    }
    case 'ELOOP':
      return `${socketPath}: too many levels of symbolic links`;
    case 'ENAMETOOLONG':
      return `${socketPath}: a file name in it is too long`;
    default:
      return `${socketPath}: ${error.code || error.message}`;
  }
}

function absentReason(socketPath) {
  const link = readLink(socketPath);
  if (link !== null) return `${socketPath} is a symbolic link to ${link}, which does not exist`;
  const missing = ancestors(socketPath)
    .reverse()
    .find((dir) => !exists(dir));
  if (missing) return `folder ${missing} does not exist`;
  return `${socketPath} does not exist (no driver has made its socket there)`;
}

// The folders above `socketPath`, nearest first, up to the root or ".".
function ancestors(socketPath) {
  const dirs = [];
  for (let dir = path.dirname(socketPath); ; dir = path.dirname(dir)) {
    dirs.push(dir);
    if (path.dirname(dir) === dir) return dirs;
  }
}

function folderPermissionReason(socketPath, names) {
  const closed = ancestors(socketPath)
    .reverse()
    .find((dir) => !allowed(dir, fs.constants.X_OK));
  if (!closed) return null;
  return permissionReason(closed, fs.statSync(closed), 'enter', names);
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

function kindOf(stats) {
  if (stats.isFile()) return 'a regular file';
  if (stats.isDirectory()) return 'a folder';
  if (stats.isFIFO()) return 'a named pipe';
  if (stats.isCharacterDevice() || stats.isBlockDevice()) return 'a device';
  return 'something else';
}

function connectReason(socketPath, timeoutMs) {
  return new Promise((resolve) => {
    const socket = net.connect(socketPath);
    const done = (reason) => {
      clearTimeout(timer);
      socket.destroy();
      resolve(reason);
    };
    const timer = setTimeout(
      () => done(`the driver on ${socketPath} does not accept connections (none within ${timeoutMs} ms)`),
      timeoutMs,
    );
    socket.once('connect', () =>
      done(
        `a program accepts connections on ${socketPath} but did not answer the library in time ` +
          '(a driver that is stopped or overloaded, or not a tarvex driver)',
      ),
    );
    socket.once('error', (error) => done(connectErrorReason(socketPath, error)));
  });
}

function connectErrorReason(socketPath, error) {
  switch (error.code) {
    case 'ECONNREFUSED':
      return `nothing listens on ${socketPath}: the socket is stale (its driver has stopped)`;
    case 'EAGAIN':
      return `the driver on ${socketPath} does not accept connections (its queue is full)`;
    case 'ENOENT':
      return `${socketPath} does not exist (no driver has made its socket there)`;
    case 'EACCES':
    case 'EPERM':
      return `permission denied: ${socketPath}`;
    default:
      return `${socketPath}: ${error.code || error.message}`;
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
};

module.exports = { diagnoseOpen, pathReason, fileReason, permissionReason, systemNames, SUN_PATH_BYTES };
