'use strict';
// tsc must refuse rejected.ts with an error on every line marked "rejected"
// and on no other: one stray error would otherwise hide a call that compiles.
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const dir = __dirname;
const file = path.join(dir, 'rejected.ts');
const tsc = path.join(dir, '..', '..', 'node_modules', '.bin', 'tsc');

const marked = fs
  .readFileSync(file, 'utf8')
  .split('\n')
  .flatMap((line, i) => (/\/\/ rejected$/.test(line) ? [i + 1] : []));

const run = spawnSync(tsc, ['-p', path.join(dir, 'tsconfig.rejected.json'), '--pretty', 'false'], {
  encoding: 'utf8',
  timeout: 120000,
});
const reported = new Set();
for (const m of run.stdout.matchAll(/rejected\.ts\((\d+),\d+\): error TS\d+/g)) reported.add(Number(m[1]));

const accepted = marked.filter((line) => !reported.has(line));
const stray = [...reported].filter((line) => !marked.includes(line));
if (run.status === 0 || accepted.length || stray.length || marked.length === 0) {
  console.error(run.stdout + run.stderr);
  console.error(`tsc exit ${run.status}; accepted although marked: ${accepted.join(', ') || 'none'}; ` +
    `errors on unmarked lines: ${stray.join(', ') || 'none'}`);
  process.exit(1);
}
console.log(`rejected.ts: all ${marked.length} marked calls refused`);
