'use strict';
// What the four nodes share: the settings they read, the names a message
// asks for, and errors shaped so that a Catch node's msg.error carries code
// and status.
const { loading } = require('./load');

const DEFAULT_TIMEOUT_MS = 2000;
const DEFAULT_INTERVAL_MS = 1000;
const DEFAULT_QUEUE_AGE_MS = 10000;
const MAX_QUEUE = 10000;
// Without the tarvex package there is no default socket and no bound: the
// driver node then says the package is missing and no call is made.
const UNKNOWN = Object.freeze({ DEFAULT_SOCKET: undefined, SOCKET_PATH_MAX_BYTES: Infinity, MAX_TIMER_MS: Infinity });
// The package's facts (tarvex/constants): the default socket, the bounds.
const facts = () => loading.constants() || UNKNOWN;
// The most of a text a status or an error shows, and of a name in one: what
// a message brings (a name of megabytes, say) goes to every editor, which
// keeps it. A name the driver takes is far shorter (NAME_MAX_BYTES).
const MAX_SHOWN = 1000;
const MAX_NAME_SHOWN = 300;
// The most names a failed write lists as written before it.
const MAX_LISTED = 10;

// `text`, or its start and its length when longer than `max`.
function bounded(text, max = MAX_SHOWN) {
  const s = String(text);
  return s.length <= max ? s : `${s.slice(0, max)}… (${s.length} characters)`;
}

const shownName = (name) => bounded(name, MAX_NAME_SHOWN);

// The first MAX_LISTED names, then how many more.
function nameList(names) {
  if (names.length <= MAX_LISTED) return names.join(', ');
  return `${names.slice(0, MAX_LISTED).join(', ')} and ${names.length - MAX_LISTED} more`;
}

// A whole number of ms from 1 to the longest timer, else undefined. Text
// must be decimal digits alone, as the command line's --timeout takes it:
// Number() would take "0x10", "1e3", " 100", [5] and true.
function milliseconds(value, fallback) {
  if (value === undefined || value === null || value === '') return fallback;
  let n;
  if (typeof value === 'number') n = value;
  else if (typeof value === 'string' && /^[0-9]+$/.test(value)) n = Number(value);
  else return undefined;
  return Number.isInteger(n) && n >= 1 && n <= facts().MAX_TIMER_MS ? n : undefined;
}

// The socket path a flow names: the default when empty, else a string of
// at most SOCKET_PATH_MAX_BYTES without NUL, as the editor takes it (a
// longer one can never be connected to); else undefined.
function socketPath(value) {
  const { DEFAULT_SOCKET, SOCKET_PATH_MAX_BYTES } = facts();
  if (value === undefined || value === null || value === '') return DEFAULT_SOCKET;
  if (typeof value !== 'string' || value.includes('\0') || Buffer.byteLength(value) > SOCKET_PATH_MAX_BYTES) return undefined;
  return value;
}

// A whole number from 0 to max, decimal digits alone as text; else undefined.
function count(value, fallback, max) {
  if (value === undefined || value === null || value === '') return fallback;
  if (typeof value === 'string' && !/^[0-9]+$/.test(value)) return undefined;
  const n = typeof value === 'string' ? Number(value) : value;
  return Number.isInteger(n) && n >= 0 && n <= max ? n : undefined;
}

// Node-RED copies only some of an error's own properties into a Catch node's
// msg.error: `code` (4.x), `stack` and `cause` (every version). So `code` and
// `status` go on the error itself and, for every version, on `cause` too; and
// toString() gives the bare message, which becomes msg.error.message.
// `extra` goes on cause alone: what a Catch node may use, such as the fix.
function nodeError(code, text, status, extra = {}) {
  const message = bounded(text);
  const error = new Error(message);
  error.code = code;
  if (status !== undefined) error.status = status;
  error.cause = status === undefined ? { code, message, ...extra } : { code, status, message, ...extra };
  Object.defineProperty(error, 'toString', { value: () => message });
  return error;
}

const fromTarvex = (e) => nodeError(e.code || 'ERR_TARVEX', e.message, e.status);

function describe(error) {
  return error.status === undefined ? error.message : `${error.message} (status ${error.status})`;
}

// The codes of a connection's trouble, which the driver's state shows: not
// a node's own failure.
const CONNECTION_CODES = new Set(['ERR_TARVEX_NOT_CONNECTED', 'ERR_TARVEX_LOST', 'ERR_TARVEX_TIMEOUT', 'ERR_TARVEX_STUCK',
  'ERR_TARVEX_STOPPED', 'ERR_TARVEX_OPEN']);

// The node's fixed name, else msg.topic.
function variableName(fixed, msg) {
  if (typeof fixed === 'string' && fixed.trim() !== '') return fixed.trim();
  if (typeof msg.topic === 'string' && msg.topic !== '') return msg.topic;
  return undefined;
}

// What a read asks for: { name } for one variable, { names } for several (the
// node's field listing several, or msg.topic an array), {} for none.
function variablesAsked(fixed, msg) {
  const listed = variableList(fixed);
  if (listed.length > 1) return { names: listed };
  if (listed.length === 1) return { name: listed[0] };
  if (Array.isArray(msg.topic) && msg.topic.length > 0) return { names: msg.topic };
  const name = variableName(undefined, msg);
  return name === undefined ? {} : { name };
}

// Names separated by commas or new lines, each once.
function variableList(text) {
  if (typeof text !== 'string') return [];
  return [...new Set(text.split(/[,\r\n]+/).map((s) => s.trim()).filter((s) => s !== ''))];
}

// What a write sends: strings as they are, a Buffer as UTF-8, other objects
// as JSON, numbers, booleans and null through String(). Throws for what is
// no value: undefined, a function, a symbol, an object whose JSON is nothing
// (String() would write "undefined" or a function's source).
function valueText(payload) {
  if (typeof payload === 'string') return payload;
  if (Buffer.isBuffer(payload)) return payload.toString('utf8');
  if (payload === undefined || typeof payload === 'function' || typeof payload === 'symbol') {
    throw new TypeError(`${payload === undefined ? 'undefined' : `a ${typeof payload}`} is no value`);
  }
  if (payload !== null && typeof payload === 'object') {
    const json = JSON.stringify(payload);
    if (json === undefined) throw new TypeError('its toJSON() gives no value');
    return json;
  }
  return String(payload);
}

module.exports = {
  DEFAULT_TIMEOUT_MS,
  DEFAULT_INTERVAL_MS,
  DEFAULT_QUEUE_AGE_MS,
  MAX_QUEUE,
  CONNECTION_CODES,
  facts,
  milliseconds,
  count,
  socketPath,
  bounded,
  shownName,
  nameList,
  nodeError,
  fromTarvex,
  describe,
  variableName,
  variableList,
  variablesAsked,
  valueText,
};
