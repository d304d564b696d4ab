'use strict';
// The options of a command with options of its own (`tarvex record`,
// `tarvex ui`): parsed strictly, checked, each with the range it takes.
const fs = require('fs');
const { parseArgs } = require('util');
const { UsageError } = require('./usage_error');

const MAX_NAMES_FILE_BYTES = 4 * 1024 * 1024;

function parseCommand(argv, options) {
  try {
    return parseArgs({ args: argv, options, allowPositionals: true, strict: true });
  } catch (error) {
    throw new UsageError(error.message.split('\n')[0].replace(/\. To specify a positional.*$/, ' (a name that starts with "-" goes after "--")'));
  }
}

// A whole number from `min` to `max`, or the default when not given.
function wholeNumber(values, key, { min, max, fallback }) {
  const text = values[key];
  if (text === undefined) return fallback;
  const value = Number(text);
  if (!/^\d+$/.test(text) || value < min || value > max) {
    throw new UsageError(`--${key} wants a whole number from ${min} to ${max}: ${text}`);
  }
  return value;
}

// A file of names, one a line; blank lines and lines starting with "#" are not names.
function namesFromFile(file) {
  let text;
  try {
    if (fs.statSync(file).size > MAX_NAMES_FILE_BYTES) throw new UsageError(`--names ${file}: larger than 4 MiB`);
    text = fs.readFileSync(file, 'utf8');
  } catch (error) {
    if (error instanceof UsageError) throw error;
    throw new UsageError(`--names ${file}: ${error.message}`);
  }
  return text.split('\n').map((line) => line.replace(/\r$/, '')).filter((line) => line.trim() !== '' && !line.startsWith('#'));
}

module.exports = { parseCommand, wholeNumber, namesFromFile };
