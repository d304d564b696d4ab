'use strict';
// A failure in words: the addon's message and what the command can add.
const { diagnoseOpen } = require('./diagnose');
const { statusWords } = require('./statuses');
const { sayError } = require('./say');
const { DEFAULT_SOCKET } = require('../constants');

const OPEN_FAILED = "Couldn't open connection to tarvex";

// For a failed open the reason found beside it, for a refusal the library's
// status in words.
async function explain(error, options) {
  if (error.code === 'ERR_TARVEX_TIMEOUT') return `the driver did not answer within ${options.timeout} ms`;
  if (error.code === 'ERR_TARVEX_FAILED' && Number.isInteger(error.status)) {
    return `${error.message}: ${statusWords(error.status)}`;
  }
  if (error.code === 'ERR_TARVEX_OPEN' && error.cause?.reason) return `${OPEN_FAILED}: ${error.cause.reason}`;
  if (error.message !== OPEN_FAILED) return error.message;
  return `${error.message}: ${error.reason ?? (await diagnoseOpen(options.socket ?? DEFAULT_SOCKET))}`;
}

// One error on stderr (see say.js).
async function report(error, options) {
  sayError(await explain(error, options), error, options);
}

module.exports = { OPEN_FAILED, explain, report };
