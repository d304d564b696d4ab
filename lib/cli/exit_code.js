'use strict';
// Which exit code (docs/cli.md) a failure ends the command with.
const { OPEN_FAILED } = require('./report');
const { EXIT } = require('../constants');

// The loader's codes for an addon or a library that cannot be loaded.
const LOAD_CODES = new Set(['TARVEX_LIBRARY_NOT_LOADED', 'TARVEX_ADDON_NOT_LOADED', 'TARVEX_NO_BUILD']);
// TarvexClient's codes for no connection.
const CONNECTION_CODES = new Set(['ERR_TARVEX_OPEN', 'ERR_TARVEX_LOST', 'ERR_TARVEX_NOT_CONNECTED']);

function exitCodeOf(error) {
  if (LOAD_CODES.has(error.code)) return EXIT.load;
  if (error.code === 'ERR_TARVEX_TIMEOUT') return EXIT.timeout;
  if (CONNECTION_CODES.has(error.code)) return EXIT.connection;
  // watch's refusal of a path no socket can have, made before any client.
  return error.message === OPEN_FAILED ? EXIT.connection : EXIT.driver;
}

module.exports = { LOAD_CODES, exitCodeOf };
