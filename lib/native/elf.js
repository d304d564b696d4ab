'use strict';
// What a file that should be a shared library really is, read from its bytes:
// the dynamic linker skips a library of another architecture in its search
// and then only says that it found none, and a text file it calls an "invalid
// ELF header". For an ELF file also its type, its SONAME and the functions it
// defines, so that a library can be checked before anything loads it.
const fs = require('fs');

const MACHINES = { 3: 'x86 (32-bit)', 40: 'ARM (32-bit)', 62: 'x86-64', 183: 'AArch64 (64-bit ARM)' };
const MACHINE_OF_ARCH = { ia32: 3, arm: 40, x64: 62, arm64: 183 };
const TYPES = { 1: 'an ELF object file', 2: 'an ELF executable', 3: 'an ELF shared library', 4: 'an ELF core dump' };
const ET_DYN = 3;
const SHT_DYNAMIC = 6;
const SHT_DYNSYM = 11;
const DT_SONAME = 14;
const STT_OBJECT = 1;
const STT_FUNC = 2;
const STT_COMMON = 5;
const STT_TLS = 6;
const STT_GNU_IFUNC = 10;
const SHN_ABS = 0xfff1;
const SHF_EXECINSTR = 0x4;
// A client library is a few hundred KiB; past this only the header is read.
const MAX_BYTES = 64 << 20;
const HEADER_BYTES = 64;
const TEXT_SAMPLE_BYTES = 512;

// Reads up to `size` bytes from the start of the file open as `fd`.
function readFd(fd, size) {
  const bytes = Buffer.alloc(size);
  let length = 0;
  while (length < size) {
    const n = fs.readSync(fd, bytes, length, size - length, length);
    if (n === 0) break;
    length += n;
  }
  return bytes.subarray(0, length);
}

// Printable text (UTF-8 or ASCII, with tabs and line breaks) and no NUL.
function looksLikeText(bytes) {
  const sample = bytes.subarray(0, TEXT_SAMPLE_BYTES);
  for (const b of sample) {
    if (b === 0 || (b < 0x20 && b !== 0x09 && b !== 0x0a && b !== 0x0d && b !== 0x0c)) return false;
  }
  return true;
}

// Reads integers of the file's byte order and word size.
function reader(bytes) {
  const little = bytes[5] !== 2;
  const is64 = bytes[4] === 2;
  const u16 = (o) => (little ? bytes.readUInt16LE(o) : bytes.readUInt16BE(o));
  const u32 = (o) => (little ? bytes.readUInt32LE(o) : bytes.readUInt32BE(o));
  const u64 = (o) => Number(little ? bytes.readBigUInt64LE(o) : bytes.readBigUInt64BE(o));
  return { is64, u16, u32, word: is64 ? u64 : u32 };
}

function cString(bytes, offset) {
  if (offset < 0 || offset >= bytes.length) return undefined;
  const end = bytes.indexOf(0, offset);
  return bytes.toString('latin1', offset, end < 0 ? bytes.length : end);
}

// The section headers, each { type, flags, offset, size, link, entsize }.
function sections(bytes, r) {
  const shoff = r.word(r.is64 ? 0x28 : 0x20);
  const shentsize = r.u16(r.is64 ? 0x3a : 0x2e);
  const shnum = r.u16(r.is64 ? 0x3c : 0x30);
  const list = [];
  for (let i = 0; i < shnum; i++) {
    const at = shoff + i * shentsize;
    if (r.is64) {
      list.push({ type: r.u32(at + 4), flags: r.word(at + 8), offset: r.word(at + 0x18), size: r.word(at + 0x20), link: r.u32(at + 0x28), entsize: r.word(at + 0x38) });
    } else {
      list.push({ type: r.u32(at + 4), flags: r.u32(at + 8), offset: r.u32(at + 0x10), size: r.u32(at + 0x14), link: r.u32(at + 0x18), entsize: r.u32(at + 0x24) });
    }
  }
  return list;
}

function strings(bytes, section) {
  return section ? bytes.subarray(section.offset, section.offset + section.size) : Buffer.alloc(0);
}

function soname(bytes, r, list) {
  const dynamic = list.find((s) => s.type === SHT_DYNAMIC);
  if (!dynamic || !dynamic.entsize) return undefined;
  const names = strings(bytes, list[dynamic.link]);
  for (let at = dynamic.offset; at + dynamic.entsize <= dynamic.offset + dynamic.size; at += dynamic.entsize) {
    const tag = r.word(at);
    if (tag === 0) break;
    if (tag === DT_SONAME) return cString(names, r.word(at + (r.is64 ? 8 : 4)));
  }
  return undefined;
}

// What a defined symbol is when it is no function to call (after "is"), or
// undefined for a function in the file's code, as the addon's check at load
// sees it.
function notAFunction(type, shndx, list) {
  if (shndx === SHN_ABS) return 'an absolute symbol';
  if (type === STT_TLS) return 'a thread-local variable';
  if (type === STT_OBJECT || type === STT_COMMON) return 'a data object';
  if (type !== STT_FUNC && type !== STT_GNU_IFUNC) return 'a symbol of no function type';
  const section = list[shndx];
  if (!section || !(section.flags & SHF_EXECINSTR)) return 'outside the executable code';
  return undefined;
}

// The names of the functions the file defines for others to link against,
// and what each other name it defines is instead.
function definedSymbols(bytes, r, list) {
  const dynsym = list.find((s) => s.type === SHT_DYNSYM);
  const functions = new Set();
  const others = new Map();
  if (!dynsym || !dynsym.entsize) return { functions, others };
  const names = strings(bytes, list[dynsym.link]);
  for (let at = dynsym.offset; at + dynsym.entsize <= dynsym.offset + dynsym.size; at += dynsym.entsize) {
    const name = cString(names, r.u32(at));
    const info = bytes[at + (r.is64 ? 4 : 12)];
    const shndx = r.u16(at + (r.is64 ? 6 : 14));
    if (shndx === 0 || !name) continue;
    const what = notAFunction(info & 0xf, shndx, list);
    if (what) others.set(name, what);
    else functions.add(name);
  }
  return { functions, others };
}

function elfDetails(fd, bytes, size) {
  const r = reader(bytes);
  const code = r.u16(18);
  const info = {
    kind: 'elf',
    type: r.u16(16),
    machine: code,
    bits: r.is64 ? 64 : 32,
    machineName: MACHINES[code] || `ELF machine ${code} (${r.is64 ? 64 : 32}-bit)`,
  };
  if (info.type !== ET_DYN || size > MAX_BYTES) return info;
  try {
    const whole = readFd(fd, size);
    const w = reader(whole);
    const list = sections(whole, w);
    info.soname = soname(whole, w, list);
    const { functions, others } = definedSymbols(whole, w, list);
    info.functions = functions;
    info.notFunctions = others;
  } catch {
    info.damaged = true; // offsets that point outside the file
  }
  return info;
}

// What a file that is not a regular one is, from its stats (a symlink's
// target), or undefined for a regular file.
function specialKind(stats) {
  if (stats.isFile()) return undefined;
  if (stats.isDirectory()) return { kind: 'folder' };
  if (stats.isFIFO()) return { kind: 'other', what: 'a named pipe (FIFO)' };
  if (stats.isSocket()) return { kind: 'other', what: 'a socket' };
  if (stats.isCharacterDevice()) return { kind: 'other', what: 'a character device' };
  if (stats.isBlockDevice()) return { kind: 'other', what: 'a block device' };
  return { kind: 'other' };
}

// What `file` is when it is no regular file (a folder, a FIFO, a socket, a
// device), from stat alone, so that nothing opens it: opening a FIFO blocks
// until a writer comes, and opening a device may do what the device does on
// open. Undefined for a regular file, and for one stat cannot see (missing,
// or only under qemu-user's prefix), which open then looks at.
function specialFile(file) {
  try {
    return specialKind(fs.statSync(file));
  } catch {
    return undefined;
  }
}

// Opened without waiting for a FIFO's writer or taking a terminal, in case
// the file changed since it was looked at.
const OPEN_FLAGS = fs.constants.O_RDONLY | fs.constants.O_NONBLOCK | (fs.constants.O_NOCTTY || 0);

// { kind: 'missing' | 'unreadable' | 'folder' | 'other' | 'empty' | 'text' | 'data' | 'elf', ... }
// Never throws, never blocks. Looked at with stat first (see specialFile);
// then opened and looked at through its descriptor: under qemu-user's
// QEMU_LD_PREFIX only open sees the device's root, stat does not.
function inspectFile(file) {
  const special = specialFile(file);
  if (special) return special;
  let fd;
  try {
    fd = fs.openSync(file, OPEN_FLAGS);
  } catch (error) {
    if (error.code === 'ENOENT' || error.code === 'ENOTDIR' || error.code === 'ELOOP') return { kind: 'missing', error: error.code };
    return { kind: 'unreadable', error: error.code };
  }
  try {
    const stats = fs.fstatSync(fd);
    const opened = specialKind(stats);
    if (opened) return opened;
    if (stats.size === 0) return { kind: 'empty' };
    const header = readFd(fd, Math.min(stats.size, TEXT_SAMPLE_BYTES));
    if (header.length >= HEADER_BYTES && header.readUInt32BE(0) === 0x7f454c46) {
      try {
        return elfDetails(fd, header, stats.size);
      } catch {
        return { kind: 'data', elfLike: true };
      }
    }
    return { kind: looksLikeText(header) ? 'text' : 'data', size: stats.size };
  } catch (error) {
    return { kind: 'unreadable', error: error.code };
  } finally {
    fs.closeSync(fd);
  }
}

// What the file is, as a noun: "FILE is an empty file". For an ELF shared
// library, the machine it is for.
function describe(info) {
  switch (info.kind) {
    case 'missing':
      return 'not there';
    case 'unreadable':
      return `unreadable (${info.error})`;
    case 'folder':
      return 'a folder';
    case 'other':
      return info.what || 'not a regular file';
    case 'empty':
      return 'an empty file';
    case 'text':
      return 'a text file';
    case 'data':
      return info.elfLike ? 'a damaged ELF file' : 'a file that is neither ELF nor text';
    default:
      if (info.type !== ET_DYN) return TYPES[info.type] || `an ELF file of type ${info.type}`;
      return `an ELF shared library for ${info.machineName}`;
  }
}

const isSharedLibrary = (info) => info.kind === 'elf' && info.type === ET_DYN;

// Whether an ELF file is built for a Node.js running on `arch`.
function suits(info, arch) {
  return info.kind === 'elf' && info.machine === MACHINE_OF_ARCH[arch];
}

module.exports = { inspectFile, specialFile, describe, suits, isSharedLibrary };
