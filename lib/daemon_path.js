'use strict';
// Where the tarvexd binary is: TARVEXD when set, else the package's own build.
const path = require('path');

function tarvexdPath() {
  return process.env.TARVEXD || path.join(__dirname, '..', 'build', 'tarvexd');
}

module.exports = { tarvexdPath };
