'use strict';
// The package, required only by the commands that talk to the driver, so that
// --help, --version, usage errors and doctor work without its library.
const { debuglog, inspect } = require('util');
const { LOAD_CODES } = require('./exit_code');

const debug = debuglog('tarvex');

// For a failure to load, its message (already a few lines that start with
// "tarvex:") and exit code 4. The whole cause is for --verbose and
// NODE_DEBUG=tarvex; a stack trace would bury the fix.
function loadPackage(options) {
  try {
    return require('../..');
  } catch (error) {
    if (!LOAD_CODES.has(error.code)) throw error;
    if (options.json) {
      process.stderr.write(`${JSON.stringify({ error: error.message.replace(/^tarvex: /, ''), code: error.code, cause: error.cause?.message ?? null })}\n`);
    } else {
      process.stderr.write(`${error.message.startsWith('tarvex: ') ? '' : 'tarvex: '}${error.message}\n`);
    }
    if (options.verbose) process.stderr.write(`${inspect(error)}\n`);
    else debug('%s', inspect(error));
    throw Object.assign(new Error(error.message), { reported: true, code: error.code });
  }
}

module.exports = { loadPackage };
