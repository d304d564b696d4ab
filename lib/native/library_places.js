'use strict';
// Where the dynamic linker looks for tarvex.node's libDUVA_IPC_NS_API.so, in
// its order, and what is in each place: the file itself, what it is, and a
// library there under a versioned name only (libDUVA_IPC_NS_API.so.1, as
// vendors often ship it), which the linker never takes for the plain name.
const fs = require('fs');
const path = require('path');
const { inspectFile, specialFile, describe, suits, isSharedLibrary } = require('./elf');

const LIBRARY = 'libDUVA_IPC_NS_API.so';
const FUNCTIONS = ['dv_ipc_ns_open_path', 'dv_ipc_ns_read_var', 'dv_ipc_ns_write_var', 'dv_ipc_ns_close'];
const VERSIONED = /^libDUVA_IPC_NS_API\.so(\.\d+)+$/;
const TRIPLETS = { x64: 'x86_64-linux-gnu', arm: 'arm-linux-gnueabihf', arm64: 'aarch64-linux-gnu', ia32: 'i386-linux-gnu' };
const CONF_MAX_BYTES = 1 << 16;
const CONF_MAX_FILES = 64;
const MAX_FOLDERS = 64;

function readSmall(file) {
  try {
    const stats = fs.statSync(file);
    if (!stats.isFile() || stats.size > CONF_MAX_BYTES) return ''; // a FIFO would block the read
    return fs.readFileSync(file, 'utf8');
  } catch {
    return '';
  }
}

// The folders of /etc/ld.so.conf, its includes followed (a glob's "*" in the
// last part of the path only, as the system's own files use it).
function confFolders(file, seen = new Set()) {
  if (seen.has(file) || seen.size >= CONF_MAX_FILES) return [];
  seen.add(file);
  const folders = [];
  for (const raw of readSmall(file).split('\n')) {
    const line = raw.replace(/#.*/, '').trim();
    if (!line) continue;
    const include = /^include\s+(.+)$/.exec(line);
    if (!include) {
      if (line.startsWith('/')) folders.push(line.replace(/\/+$/, '') || '/');
      continue;
    }
    for (const pattern of include[1].split(/\s+/)) {
      for (const included of expand(path.resolve(path.dirname(file), pattern))) folders.push(...confFolders(included, seen));
    }
  }
  return folders;
}

function expand(pattern) {
  const base = path.basename(pattern);
  if (!base.includes('*')) return [pattern];
  const dir = path.dirname(pattern);
  const re = new RegExp(`^${base.split('*').map((p) => p.replace(/[.+?^${}()|[\]\\]/g, '\\$&')).join('.*')}$`);
  try {
    return fs.readdirSync(dir).filter((f) => re.test(f)).sort().map((f) => path.join(dir, f));
  } catch {
    return [];
  }
}

// The system's folders: /etc/ld.so.conf's, then the linker's built-in ones.
function systemFolders(arch) {
  const triplet = TRIPLETS[arch];
  const builtIn = triplet ? [`/lib/${triplet}`, `/usr/lib/${triplet}`, '/lib', '/usr/lib'] : ['/lib', '/usr/lib'];
  // One folder under two names (/lib is /usr/lib on a merged system) once.
  const seen = new Set();
  const folders = [];
  for (const dir of [...confFolders('/etc/ld.so.conf'), ...builtIn]) {
    let real = dir;
    try {
      real = fs.realpathSync(dir);
    } catch {
      // a folder that is not there is looked in all the same
    }
    if (seen.has(real)) continue;
    seen.add(real);
    folders.push(dir);
  }
  return folders.slice(0, MAX_FOLDERS);
}

// Where a library installed by hand belongs on this machine.
function systemFolder(arch) {
  const triplet = TRIPLETS[arch];
  const multiarch = triplet && `/usr/lib/${triplet}`;
  return multiarch && isFolder(multiarch) ? multiarch : '/usr/lib';
}

// Through a descriptor, as inspectFile does, so that qemu-user's prefix is seen.
function isFolder(dir) {
  let fd;
  try {
    fd = fs.openSync(dir, 'r');
    return fs.fstatSync(fd).isDirectory();
  } catch {
    return false;
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

// "it lacks NAME, NAME", or "its NAME is a data object, not a function".
function lackingWords(info, lacking) {
  const others = info.notFunctions || new Map();
  const odd = lacking.filter((f) => others.has(f)).map((f) => `its ${f} is ${others.get(f)}, not a function`);
  const absent = lacking.filter((f) => !others.has(f));
  return [...(absent.length ? [`it lacks ${absent.join(', ')}`] : []), ...odd].join(', and ');
}

// A library file, checked as the addon needs it: { file, info, words, usable }.
function examine(file, arch) {
  const info = inspectFile(file);
  let words = describe(info);
  let usable = false;
  if (isSharedLibrary(info)) {
    const lacking = FUNCTIONS.filter((f) => info.functions && !info.functions.has(f));
    if (!suits(info, arch)) words = `built for ${info.machineName}, not for this machine`;
    else if (info.damaged) words = 'a damaged ELF shared library';
    else if (lacking.length) words = `${words}, but ${lackingWords(info, lacking)}`;
    else usable = true;
    info.lacking = lacking;
  } else if (info.kind !== 'missing' && info.kind !== 'unreadable') {
    words = `${words}, not a shared library`;
  }
  return { file, info, words, usable };
}

// Versioned copies of the library in `dir`, the shortest name first (the
// one named by the SONAME, usually).
function versionedIn(dir) {
  try {
    return fs
      .readdirSync(dir)
      .filter((f) => VERSIONED.test(f))
      .sort((a, b) => a.length - b.length || a.localeCompare(b))
      .map((f) => path.join(dir, f));
  } catch {
    return [];
  }
}

// One folder the linker searches: what it holds under the plain name and
// under versioned names.
function lookIn(dir, arch) {
  const file = path.join(dir, LIBRARY);
  const found = examine(file, arch);
  const versioned = found.info.kind === 'missing' ? versionedIn(dir).map((f) => examine(f, arch)) : [];
  return { dir, found, versioned };
}

// The places in the order the linker tries them for the addon `addonFile`:
// LD_LIBRARY_PATH, the addon's folder (its RUNPATH $ORIGIN), the system's.
function linkerPlaces(facts, addonFile) {
  const ldPath = (facts.env.LD_LIBRARY_PATH || '')
    .split(':')
    .filter((d) => d.startsWith('/'))
    .slice(0, MAX_FOLDERS);
  const places = ldPath.map((dir) => ({ where: 'LD_LIBRARY_PATH', ...lookIn(dir, facts.arch) }));
  places.push({ where: 'beside the addon', ...lookIn(path.dirname(addonFile), facts.arch) });
  for (const dir of systemFolders(facts.arch)) places.push({ where: 'the system library path', ...lookIn(dir, facts.arch) });
  return places;
}

// The first libDUVA_IPC_NS_API.so in LD_LIBRARY_PATH or beside the addon
// that is no regular file (a FIFO would block the linker's search in open()
// for good), from stat alone; undefined when there is none. The system's
// folders are root's, and cost more to list.
function specialInSearch(facts, addonFile) {
  const ldPath = (facts.env.LD_LIBRARY_PATH || '').split(':').filter((d) => d.startsWith('/')).slice(0, MAX_FOLDERS);
  return [...ldPath, path.dirname(addonFile)].map((dir) => path.join(dir, LIBRARY)).find((file) => specialFile(file));
}

module.exports = { LIBRARY, FUNCTIONS, VERSIONED, linkerPlaces, specialInSearch, examine, systemFolder, systemFolders, confFolders };
