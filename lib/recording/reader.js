'use strict';
// readRecording(file): the header and the changes of a recording, each
// checked, or a RecordingError naming the line. A hostile file costs at most
// its bounds: lines of MAX_LINE_BYTES, maxBytes in all.
const { MAX_LINE_BYTES, DEFAULT_MAX_FILE_BYTES } = require('./format');
const { RecordingError } = require('./errors');
const { headerProblem, entryProblem } = require('./validate');
const { fileLines } = require('./lines');

function parse(text, file, number) {
  try {
    return JSON.parse(text);
  } catch (error) {
    // Deep nesting surfaces as a RangeError; either way it is not JSON we read.
    throw new RecordingError(file, number, `not JSON (${error instanceof SyntaxError ? error.message : 'nested too deeply'})`);
  }
}

// Entries carry their line number, so that a replay can say how far it is.
function readRecording(file, { maxBytes = DEFAULT_MAX_FILE_BYTES, maxLineBytes = MAX_LINE_BYTES } = {}) {
  let header = null;
  let names = null;
  let lastT = 0;
  const entries = [];
  for (const { number, text } of fileLines(file, { maxBytes, maxLineBytes })) {
    if (header === null) {
      header = parse(text, file, number);
      const problem = headerProblem(header);
      if (problem) throw new RecordingError(file, number, problem);
      names = new Set(header.names);
      continue;
    }
    if (text.trim() === '') throw new RecordingError(file, number, 'an empty line');
    const entry = parse(text, file, number);
    const problem = entryProblem(entry, names, lastT);
    if (problem) throw new RecordingError(file, number, problem);
    lastT = entry.t;
    entries.push({ ...entry, line: number });
  }
  if (header === null) throw new RecordingError(file, 0, 'empty: a recording starts with its header line');
  return { header, entries };
}

module.exports = { readRecording, RecordingError };
