'use strict';
// Writes a recording one whole line at a time: each line is one write, so a
// recorder stopped at any moment (a signal, a full bound) leaves only whole
// lines. A file that takes only part of a line (a full disk) is cut back to
// the last whole one. At most `maxBytes` in all, the header included.
const fs = require('fs');

const lineOf = (object) => Buffer.from(`${JSON.stringify(object)}\n`, 'utf8');

class RecordingWriter {
  #fd;
  #emit;
  #bytes = 0;
  #maxBytes;
  #closed = false;

  // `file` a path (a new file; an existing one is not overwritten), or null
  // for `stream` (stdout), whose writes of a whole buffer are whole.
  constructor({ file = null, stream = process.stdout, maxBytes = Infinity, header }) {
    this.#maxBytes = maxBytes;
    const first = lineOf(header);
    if (first.length > maxBytes) throw new RangeError(`the header alone is ${first.length} bytes, more than the ${maxBytes} allowed`);
    if (file === null) {
      this.#fd = null;
      this.#emit = (buffer) => stream.write(buffer);
    } else {
      this.#fd = fs.openSync(file, 'wx', 0o644);
      this.#emit = (buffer) => this.#writeFile(buffer);
    }
    this.#put(first);
  }

  get bytes() {
    return this.#bytes;
  }

  get closed() {
    return this.#closed;
  }

  // Writes one entry; false (and nothing written) when it would pass maxBytes.
  write(entry) {
    if (this.#closed) return false;
    const line = lineOf(entry);
    if (this.#bytes + line.length > this.#maxBytes) return false;
    this.#put(line);
    return true;
  }

  close() {
    if (this.#closed) return;
    this.#closed = true;
    if (this.#fd !== null) fs.closeSync(this.#fd);
  }

  #put(line) {
    this.#emit(line);
    this.#bytes += line.length;
  }

  #writeFile(line) {
    let wrote = 0;
    try {
      wrote = fs.writeSync(this.#fd, line, 0, line.length, null);
    } finally {
      if (wrote !== line.length) this.#cutBack();
    }
    if (wrote !== line.length) throw new Error(`the recording took ${wrote} of a line's ${line.length} bytes (is the disk full?)`);
  }

  #cutBack() {
    try {
      fs.ftruncateSync(this.#fd, this.#bytes);
    } catch {
      // the file was not ours to cut (a device); what it holds is beyond us
    }
  }
}

module.exports = { RecordingWriter, lineOf };
