'use strict';
// tarvex/testing, the helper the package gives its users, here on the tarvexd
// of the build under test (TARVEX_BUILD_DIR: a sanitizer or a cross build).
const paths = require('./paths');

process.env.TARVEXD = paths.tarvexd;

module.exports = require('tarvex/testing');
