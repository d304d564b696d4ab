'use strict';
// A file's lines, read in chunks with every bound held: no line longer than
// `maxLineBytes`, no more than `maxBytes` read in all, nothing but UTF-8.
// Yields { number, text }; throws RecordingError.
const fs = require('fs');
const { RecordingError } = require('./errors');

const CHUNK_BYTES = 64 * 1024;
const NEWLINE = 0x0a;

function* fileLines(file, { maxLineBytes, maxBytes }) {
  const decoder = new TextDecoder('utf-8', { fatal: true });
  const fd = fs.openSync(file, 'r');
  try {
    const chunk = Buffer.alloc(CHUNK_BYTES);
    let parts = [];
    let partBytes = 0;
    let number = 1;
    let total = 0;
    for (;;) {
      const got = fs.readSync(fd, chunk, 0, CHUNK_BYTES, null);
      if (got === 0) break;
      total += got;
      if (total > maxBytes) throw new RecordingError(file, 0, `longer than ${maxBytes} bytes`);
      let start = 0;
      for (let end = chunk.indexOf(NEWLINE, 0); end >= 0 && end < got; end = chunk.indexOf(NEWLINE, start)) {
        parts.push(Buffer.from(chunk.subarray(start, end)));
        partBytes += end - start;
        if (partBytes > maxLineBytes) throw new RecordingError(file, number, `longer than ${maxLineBytes} bytes`);
        yield { number, text: decode(decoder, parts, file, number) };
        parts = [];
        partBytes = 0;
        number++;
        start = end + 1;
      }
      if (start < got) {
        parts.push(Buffer.from(chunk.subarray(start, got)));
        partBytes += got - start;
        if (partBytes > maxLineBytes) throw new RecordingError(file, number, `longer than ${maxLineBytes} bytes`);
      }
    }
    if (partBytes > 0) throw new RecordingError(file, number, 'the last line is cut short (no newline at its end)');
  } finally {
    fs.closeSync(fd);
  }
}

function decode(decoder, parts, file, number) {
  try {
    return decoder.decode(Buffer.concat(parts));
  } catch {
    throw new RecordingError(file, number, 'not UTF-8');
  }
}

module.exports = { fileLines };
