'use strict';
// The library's statuses in words (../constants.js): what `tarvex` says after
// the addon's message.
const { STATUS_WORDS } = require('../constants');

// "no such variable (status -2)"; for a status it does not know, the number.
function statusWords(status) {
  const words = STATUS_WORDS.get(status);
  return words ? `${words} (status ${status})` : `status ${status}`;
}

module.exports = { statusWords };
