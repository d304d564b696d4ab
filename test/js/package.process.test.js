'use strict';
// The npm package holds what package.json says it does: scripts/pack.sh's
// staging folder, as npm would pack it, against `files`, and a changelog
// section for the version the tarball carries.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const paths = require('./support/paths');
const { tempDir } = require('./support/daemon');
const markdown = require('./support/markdown');

const { root } = paths;
const pkg = require(path.join(root, 'package.json'));
const hostBuild = path.join(root, 'build');
const RUN_TIMEOUT_MS = 120000;
const run = (file, args, options = {}) => execFileSync(file, args, { encoding: 'utf8', timeout: RUN_TIMEOUT_MS, ...options });

describe('the packed package', () => {
  const noBuild = !fs.existsSync(path.join(hostBuild, 'tarvex.node')) && `no host build in ${hostBuild}`;
  // npm runs on the Node first on PATH, and this machine's npm needs a newer
  // one than the oldest the package supports (the matrix runs those too).
  const [major, minor] = process.versions.node.split('.').map(Number);
  const oldNode = (major < 20 || (major === 20 && minor < 17)) && `npm needs Node.js 20.17 or later, not ${process.versions.node}`;

  it("holds every entry of package.json's files, and nothing else", { skip: noBuild || oldNode }, () => {
    const stage = path.join(tempDir(), 'stage');
    run(path.join(root, 'scripts', 'pack.sh'), ['--stage-only', stage], { env: { ...process.env, TARVEX_PACK_HOST_BUILD: hostBuild } });
    const [packed] = JSON.parse(run('npm', ['pack', '--dry-run', '--json', '--ignore-scripts'], { cwd: stage }));
    assert.equal(packed.version, pkg.version);
    const listed = packed.files.map((f) => f.path);
    // An entry is a top-level file, or a folder written with its "/".
    const top = new Set(listed.map((p) => (p.includes('/') ? `${p.split('/')[0]}/` : p)));
    assert.deepEqual([...top].sort(), [...pkg.files, 'package.json'].sort());
    // The builds' folders: per platform the addon alone, and the two stand-ins.
    const under = (folder) => listed.filter((p) => p.startsWith(`${folder}/`)).map((p) => p.split('/').slice(1));
    for (const [platform, file] of under('prebuilds')) assert.match(file, /^node\.napi(\.armv\d)?\.glibc\.node$/, platform);
    const standins = under('standin').map((p) => p.join('/'));
    const platforms = [...new Set(under('prebuilds').map(([platform]) => platform))];
    assert.deepEqual(standins.sort(), platforms.flatMap((p) => [`${p}/libDUVA_IPC_NS_API.so`, `${p}/tarvexd`]).sort());
  });
});

describe('the changelog', () => {
  const text = fs.readFileSync(path.join(root, 'CHANGELOG.md'), 'utf8');
  const versions = markdown.headings(text).filter((h) => h.level === 2).map((h) => h.text);

  it("has a section for package.json's version, the newest one", () => {
    // What the tarball holds is that version: changes above it would be in
    // the tarball without being in its section.
    assert.match(versions[0] ?? '', new RegExp(`^${pkg.version.replace(/\./g, '\\.')}( |$)`), `sections: ${versions.join(', ')}`);
    assert.equal(versions.filter((v) => v.split(' ')[0] === pkg.version).length, 1, `sections: ${versions.join(', ')}`);
  });

  it('names a version in every section, newest first', () => {
    const numbers = versions.map((v) => v.split(' ')[0]);
    for (const v of numbers) assert.match(v, /^\d+\.\d+\.\d+$/, `section "${v}"`);
    const order = (v) => v.split('.').reduce((n, part) => n * 1000 + Number(part), 0);
    assert.deepEqual(numbers, [...numbers].sort((a, b) => order(b) - order(a)));
  });
});
