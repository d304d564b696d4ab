'use strict';
// The recording format's one home: what a header says, and the bounds a
// reader holds a file to. docs/recording.md describes it.

const FORMAT = 'tarvex-recording';
const VERSION = 1;
// A header names every variable recorded, so it may be long; a change is short.
const MAX_LINE_BYTES = 1024 * 1024;
const DEFAULT_MAX_FILE_BYTES = 64 * 1024 * 1024;
const MAX_NAMES = 100000;
const STATUS_MIN = -2147483648;
const STATUS_MAX = 2147483647;

// The header of a recording made now: `socket` the driver's socket, `names`
// those recorded, `interval` the ms between reads, `version` tarvex's.
function header({ socket, names, interval, version, started = new Date() }) {
  return { format: FORMAT, version: VERSION, socket, names: [...names], interval, tarvex: version, started: started.toISOString() };
}

const change = (t, name, value) => ({ t, name, value });
const failure = (t, name, status) => ({ t, name, status });

module.exports = { FORMAT, VERSION, MAX_LINE_BYTES, DEFAULT_MAX_FILE_BYTES, MAX_NAMES, STATUS_MIN, STATUS_MAX, header, change, failure };
