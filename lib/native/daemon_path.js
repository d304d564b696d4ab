'use strict';
// Where the stand-in daemon tarvexd is: the one named by TARVEXD, else a
// build in the repository, else the prebuilt one the package carries for
// this machine.
const fs = require('fs');
const path = require('path');
const { currentFacts, armTooOld, armTooOldReason } = require('./platform');

const root = path.join(__dirname, '..', '..');

function prebuiltDaemons() {
  const folder = path.join(root, 'standin');
  const dirs = fs.existsSync(folder) ? fs.readdirSync(folder).sort() : [];
  return dirs.filter((dir) => fs.existsSync(path.join(folder, dir, 'tarvexd')));
}

function noDaemon(facts, have) {
  const why = armTooOld(facts) ? ` ${armTooOldReason(facts)}` : '';
  const error = new Error(
    `tarvex: this package has no tarvexd for ${facts.platform}-${facts.arch} ` +
      `(it has: ${have.join(', ') || 'none'}).${why} ` +
      'TARVEXD=/path/to/tarvexd names one built for this machine.',
  );
  error.code = 'TARVEX_NO_BUILD';
  return error;
}

function tarvexdPath(facts = currentFacts()) {
  if (facts.env.TARVEXD) return path.resolve(facts.env.TARVEXD);
  const repositoryBuild = path.join(root, 'build', 'tarvexd');
  if (fs.existsSync(repositoryBuild)) return repositoryBuild;
  const dir = `${facts.platform}-${facts.arch}`;
  const have = prebuiltDaemons();
  if (!have.includes(dir) || armTooOld(facts)) throw noDaemon(facts, have);
  return path.join(root, 'standin', dir, 'tarvexd');
}

module.exports = { tarvexdPath };
