'use strict';
// A recording that cannot be read: which file, which line, and why.

class RecordingError extends Error {
  constructor(file, line, reason) {
    super(line ? `${file} line ${line}: ${reason}` : `${file}: ${reason}`);
    this.name = 'RecordingError';
    this.code = 'ERR_TARVEX_RECORDING';
    this.file = file;
    this.line = line;
    this.reason = reason;
  }
}

module.exports = { RecordingError };
