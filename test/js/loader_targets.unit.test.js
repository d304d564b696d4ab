'use strict';
// scripts/targets.txt is the one table of architectures. What the package's
// code says of an architecture beyond the row (its ELF machine number, its
// library folders, its name in words, the oldest glibc symbols of its
// request threads, the Node.js builds the matrix runs) lives beside that
// code, and this test holds every row to it: a row added without them fails
// here, naming the row and the file.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { suits } = require('../../lib/native/elf');
const { systemFolders } = require('../../lib/native/library_places');
const { abiOf } = require('../../lib/native/errors');

const root = path.resolve(__dirname, '../..');
const TARGETS = path.join(root, 'scripts', 'targets.txt');

// ELF's e_machine numbers under the names readelf gives them in the table's
// `machine` column.
const E_MACHINE = { 'X86-64': 62, ARM: 40, AArch64: 183, 'RISC-V': 243 };

// The rows of a targets file, as objects keyed by the header's column names.
function readTargets(file) {
  const lines = fs.readFileSync(file, 'utf8').split('\n');
  const header = lines.find((l) => /^#\s*name\s/.test(l)).replace(/^#\s*/, '').split(/\s+/);
  return lines
    .filter((l) => l.trim() && !l.startsWith('#'))
    .map((l) => Object.fromEntries(l.trim().split(/\s+/).map((v, i) => [header[i], v])));
}

// What each consumer lacks for the rows of `file`, one line per fault.
function faults(file) {
  const cpu = require(path.join(root, 'package.json')).cpu;
  const pthreadBlock = /#if defined\(__x86_64__\)[\s\S]*?#endif/.exec(fs.readFileSync(path.join(root, 'src', 'request_thread.cc'), 'utf8'))[0];
  const matrixArchs = new Set(
    [...fs.readFileSync(path.join(root, 'scripts', 'node-matrix.sh'), 'utf8').matchAll(/^ {2}"[\w.-]+ (\w+) (?:official|debian) /gm)].map((m) => m[1]),
  );
  const found = [];
  for (const row of readTargets(file)) {
    const at = `row ${row.name} (node ${row.node})`;
    if (!cpu.includes(row.node)) found.push(`${at}: package.json's cpu lacks ${row.node}`);
    const machine = E_MACHINE[row.machine];
    if (machine === undefined) found.push(`${at}: this test knows no e_machine for readelf's ${row.machine}`);
    else if (!suits({ kind: 'elf', machine }, row.node)) found.push(`${at}: lib/native/elf.js's MACHINE_OF_ARCH lacks ${row.node}: ${machine}`);
    if (!systemFolders(row.node).some((dir) => dir.endsWith(`/${row.triplet}`))) {
      found.push(`${at}: lib/native/library_places.js's TRIPLETS lacks ${row.node}: '${row.triplet}'`);
    }
    if (abiOf(row.node) === row.node) found.push(`${at}: lib/native/errors.js's ABI has no words for ${row.node}`);
    if (!pthreadBlock.includes(`defined(__${row.processor}__)`)) {
      found.push(`${at}: src/request_thread.cc's symbol versions have no branch for __${row.processor}__`);
    }
    if (!matrixArchs.has(row.name)) found.push(`${at}: scripts/node-matrix.sh's matrix has no Node.js for ${row.name}`);
  }
  return found;
}

describe('scripts/targets.txt', () => {
  it('has every row known to each part of the package that needs more than the row', () => {
    const rows = readTargets(TARGETS);
    assert.ok(rows.length > 0 && rows.every((r) => r.name && r.node && r.triplet && r.processor && r.machine), 'the rows are read');
    assert.deepEqual(faults(TARGETS), []);
  });

  it('fails a made-up row in every consumer, by its name', () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-targets-'));
    try {
      const copy = path.join(dir, 'targets.txt');
      const row = 'riscv64 riscv64-linux-gnu riscv64 riscv64 qemu-riscv64 rv64 riscv64 riscv64 linux-riscv64 napi.glibc ELF64 RISC-V /lib/ld-linux-riscv64-lp64d.so.1 nodejs';
      fs.writeFileSync(copy, `${fs.readFileSync(TARGETS, 'utf8')}${row}\n`);
      const made = faults(copy).filter((f) => f.startsWith('row riscv64 '));
      assert.deepEqual(made.map((f) => f.split(': ')[1].split("'")[0].split(' ')[0]), [
        'package.json',
        'lib/native/elf.js',
        'lib/native/library_places.js',
        'lib/native/errors.js',
        'src/request_thread.cc',
        'scripts/node-matrix.sh',
      ]);
      assert.deepEqual(faults(copy).filter((f) => !f.startsWith('row riscv64 ')), [], 'the real rows still pass');
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
