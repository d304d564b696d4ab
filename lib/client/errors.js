'use strict';
// The errors of TarvexClient: each an Error with a `code`, so callers can
// tell them apart without parsing messages.
const MESSAGES = {
  ERR_TARVEX_NOT_CONNECTED: () => "tarvex client isn't connected",
  // With the diagnosis (see ../cli/diagnose.js) as its last sentence.
  ERR_TARVEX_OPEN: ({ cause }) => (cause ? `Couldn't open connection to tarvex: ${cause.reason}; ${cause.fix}` : "Couldn't open connection to tarvex"),
  ERR_TARVEX_LOST: () => 'Lost connection to tarvex',
  ERR_TARVEX_TIMEOUT: ({ timeout }) => `tarvex didn't answer within ${timeout} ms`,
  ERR_TARVEX_STUCK: ({ stuck }) =>
    `tarvex client holds back its reconnection: ${stuck} earlier calls are still stuck in the library`,
  ERR_TARVEX_STOPPED: () => 'tarvex client was stopped',
  ERR_TARVEX_ARGS: ({ detail }) => (detail ? `Wrong Arguments passed: ${detail}` : 'Wrong Arguments passed'),
};

// Every code a TarvexClient error may carry, by name, for comparisons that a
// typo cannot silently break: `error.code === errorCodes.ERR_TARVEX_OPEN`.
const errorCodes = Object.freeze(
  Object.fromEntries([...Object.keys(MESSAGES), 'ERR_TARVEX_FAILED'].sort().map((code) => [code, code])),
);

function tarvexError(code, details = {}) {
  const message = MESSAGES[code](details);
  const options = details.cause === undefined ? undefined : { cause: details.cause };
  const error = code === 'ERR_TARVEX_ARGS' ? new TypeError(message, options) : new Error(message, options);
  error.code = code;
  if (code === 'ERR_TARVEX_STUCK') error.stuck = details.stuck;
  return error;
}

// Wrong arguments; `detail` names the option or the index at fault.
const argsError = (detail) => tarvexError('ERR_TARVEX_ARGS', { detail });

// A request that failed; `status` is the library's, given only when the
// library returned one.
function failedError(message, status) {
  const error = new Error(message);
  error.code = 'ERR_TARVEX_FAILED';
  if (status !== undefined) error.status = status;
  return error;
}

// What an aborted call rejects with, as Node's own APIs do: the signal's
// reason is the cause, unless there is a better one (an aborted start()
// gives the last failed open's error, which says why it never connected).
function abortError(signal, cause = signal.reason) {
  const error = new Error('The operation was aborted', { cause });
  error.name = 'AbortError';
  error.code = 'ABORT_ERR';
  return error;
}

module.exports = { errorCodes, tarvexError, argsError, failedError, abortError };
