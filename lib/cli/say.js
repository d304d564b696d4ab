'use strict';
// The command's lines on stderr: a `tarvex:` line, or with --json one JSON
// object, so that every line a --json run prints is JSON.
const say = (text) => process.stderr.write(`tarvex: ${text}\n`);

// An error: its text, its code and, for a refusal, the library's status.
function sayError(text, error, options) {
  if (!options.json) {
    say(text);
    return;
  }
  const fields = { error: text, code: error.code ?? null };
  if (Number.isInteger(error.status)) fields.status = error.status;
  process.stderr.write(`${JSON.stringify(fields)}\n`);
}

// A warning or a note.
function tell(kind, text, options) {
  if (options.json) process.stderr.write(`${JSON.stringify({ [kind]: text })}\n`);
  else say(kind === 'warning' ? `warning: ${text}` : text);
}

module.exports = { say, sayError, tell };
