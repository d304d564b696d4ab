'use strict';
// The declarations compile for each kind of consumer: CommonJS for ES2015
// (older than the ES2018 that async iterators came with) and ESM through the
// package's own exports with `await using`. tsc -p test/types does the rest.
const { spawnSync } = require('child_process');
const path = require('path');

const dir = __dirname;
const tsc = path.join(dir, '..', '..', 'node_modules', '.bin', 'tsc');
let failed = false;
for (const config of ['tsconfig.old-target.json', 'tsconfig.esm.json']) {
  const run = spawnSync(tsc, ['-p', path.join(dir, config), '--pretty', 'false'], { encoding: 'utf8', timeout: 120000 });
  if (run.status !== 0) {
    console.error(`${config}: tsc exit ${run.status}\n${run.stdout}${run.stderr}`);
    failed = true;
  } else {
    console.log(`${config}: compiles`);
  }
}
process.exit(failed ? 1 : 0);
