'use strict';
// What each line of a recording must be. Each check returns the reason a
// value is wrong, or null; the reader adds the file and line.
const { FORMAT, VERSION, MAX_NAMES, STATUS_MIN, STATUS_MAX } = require('./format');

const HEADER_KEYS = ['format', 'version', 'socket', 'names', 'interval', 'tarvex', 'started'];
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const validName = (v) => typeof v === 'string' && v.length > 0 && !v.includes('\0');
const extraKey = (object, allowed) => Object.keys(object).find((key) => !allowed.includes(key));

function headerProblem(h) {
  if (!isObject(h)) return 'the first line must be the header, a JSON object';
  if (h.format !== FORMAT) return `the header's format must be "${FORMAT}"`;
  if (h.version !== VERSION) return `version ${JSON.stringify(h.version)} is not one this tarvex reads (it reads ${VERSION})`;
  const extra = extraKey(h, HEADER_KEYS);
  if (extra !== undefined) return `the header has an unknown field ${JSON.stringify(extra)}`;
  if (typeof h.socket !== 'string') return 'the header\'s socket must be a string';
  if (!Array.isArray(h.names) || h.names.length > MAX_NAMES || !h.names.every(validName)) {
    return `the header's names must be a list of at most ${MAX_NAMES} names (strings, not empty, without NUL)`;
  }
  if (new Set(h.names).size !== h.names.length) return 'the header names a variable twice';
  if (typeof h.interval !== 'number' || !Number.isFinite(h.interval) || h.interval < 0) return 'the header\'s interval must be a number of ms';
  if (typeof h.tarvex !== 'string') return 'the header\'s tarvex must be the version that recorded it';
  if (typeof h.started !== 'string' || Number.isNaN(Date.parse(h.started))) return 'the header\'s started must be a date';
  return null;
}

// `names` the header's set, `lastT` the previous entry's time.
function entryProblem(e, names, lastT) {
  if (!isObject(e)) return 'a change must be a JSON object';
  const hasValue = Object.hasOwn(e, 'value');
  const hasStatus = Object.hasOwn(e, 'status');
  const extra = extraKey(e, ['t', 'name', hasValue ? 'value' : 'status']);
  if (extra !== undefined) return hasValue && hasStatus ? 'a change has a value or a status, not both' : `unknown field ${JSON.stringify(extra)}`;
  if (typeof e.t !== 'number' || !Number.isFinite(e.t) || e.t < 0) return 't must be a number of ms from 0';
  if (e.t < lastT) return `t goes back in time (${e.t} after ${lastT})`;
  if (!validName(e.name)) return 'name must be a string, not empty, without NUL';
  if (!names.has(e.name)) return `${JSON.stringify(e.name)} is not among the header's names`;
  if (hasValue) return typeof e.value === 'string' && !e.value.includes('\0') ? null : 'value must be a string without NUL';
  if (!hasStatus) return 'a change needs a value or a status';
  if (!Number.isInteger(e.status) || e.status === 0 || e.status < STATUS_MIN || e.status > STATUS_MAX) {
    return 'status must be a whole number other than 0, within 32 bits';
  }
  return null;
}

module.exports = { headerProblem, entryProblem };
