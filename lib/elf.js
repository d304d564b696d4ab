'use strict';
// Which machine a shared library is built for, read from its ELF header, so
// that a library of the wrong architecture can be named as such: the dynamic
// linker skips one in its search and then only says it found none.
const fs = require('fs');

const MACHINES = { 3: 'x86 (32-bit)', 40: 'ARM (32-bit)', 62: 'x86-64', 183: 'AArch64 (64-bit ARM)' };
const MACHINE_OF_ARCH = { ia32: 3, arm: 40, x64: 62, arm64: 183 };

function readHeader(file) {
  let fd;
  try {
    fd = fs.openSync(file, 'r');
    const header = Buffer.alloc(20);
    const length = fs.readSync(fd, header, 0, header.length, 0);
    return header.subarray(0, length);
  } catch {
    return undefined;
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

// undefined when the file cannot be read; else what it is built for, and
// whether that suits a Node.js running on `arch`.
function elfMachine(file, arch) {
  const header = readHeader(file);
  if (!header) return undefined;
  if (header.length < 20 || header.readUInt32BE(0) !== 0x7f454c46) {
    return { name: 'not an ELF shared library', suits: false };
  }
  const code = header[5] === 2 ? header.readUInt16BE(18) : header.readUInt16LE(18);
  const bits = header[4] === 2 ? 64 : 32;
  const name = MACHINES[code] || `ELF machine ${code} (${bits}-bit)`;
  return { name, suits: code === MACHINE_OF_ARCH[arch] };
}

module.exports = { elfMachine };
