'use strict';
// The arguments of TarvexClient, checked in full before anything is sent:
// each fault is an ERR_TARVEX_ARGS naming the option or the index. Values are
// read once and copied, so a getter or a proxy can neither throw out of a
// method nor change what was checked.
const { argsError } = require('./errors');
const { DEFAULT_SOCKET: DEFAULT_PATH, MAX_TIMER_MS } = require('../constants');

const DEFAULT_TIMEOUT_MS = 5000;
// Library connections a client may hold, each with its own request thread:
// enough for a batch of 16 reads to take two round trips, not four.
const DEFAULT_CONNECTIONS = 8;
const MAX_CONNECTIONS = 16;
const DEFAULT_RECONNECT = { minDelay: 100, maxDelay: 5000, retries: Infinity, jitter: 0.2, strategy: null };

const isPlainString = (v) => typeof v === 'string' && !v.includes('\0');
const isDelay = (v) => typeof v === 'number' && Number.isFinite(v) && v >= 0 && v <= MAX_TIMER_MS;
const isTimeout = (v) => isDelay(v) && v >= 1;
const isRetries = (v) => v === Infinity || (Number.isInteger(v) && v >= 0);

const shown = (key) => (key.length > 64 ? `${key.slice(0, 64)}...` : key);

// The fields of an options object, `allowed` only; `what` names it in errors.
function fields(value, allowed, what) {
  if (value === null || typeof value !== 'object') throw argsError(`${what} must be an object`);
  let keys;
  try {
    keys = Object.keys(value);
  } catch {
    throw argsError(`${what} cannot be read`);
  }
  for (const key of keys) if (!allowed.includes(key)) throw argsError(`${what}.${shown(key)} is not an option`);
  const out = {};
  for (const key of allowed) {
    try {
      out[key] = value[key];
    } catch {
      throw argsError(`${what}.${key} cannot be read`);
    }
  }
  return out;
}

// A copy of an array of strings without NUL; holes are faults too.
function stringList(names, what) {
  let length;
  try {
    if (!Array.isArray(names)) throw argsError(`${what} must be an array of strings`);
    length = names.length;
  } catch (error) {
    throw error.code === 'ERR_TARVEX_ARGS' ? error : argsError(`${what} cannot be read`);
  }
  const out = [];
  for (let i = 0; i < length; i++) {
    let present;
    let name;
    try {
      present = i in names;
      if (present) name = names[i];
    } catch {
      throw argsError(`${what}[${i}] cannot be read`);
    }
    if (!present) throw argsError(`${what}[${i}] is missing`);
    if (!isPlainString(name)) throw argsError(`${what}[${i}] must be a string without NUL`);
    out.push(name);
  }
  return out;
}

function reconnectOption(value) {
  if (value === undefined || value === true) return { ...DEFAULT_RECONNECT };
  if (value === false) return null;
  if (value === null || typeof value !== 'object') throw argsError('options.reconnect must be true, false or an object');
  const given = fields(value, ['minDelay', 'maxDelay', 'retries', 'jitter', 'strategy'], 'options.reconnect');
  const pick = (key) => (given[key] === undefined ? DEFAULT_RECONNECT[key] : given[key]);
  const [minDelay, maxDelay, retries, jitter, strategy] =
    [pick('minDelay'), pick('maxDelay'), pick('retries'), pick('jitter'), pick('strategy')];
  for (const [key, v] of [['minDelay', minDelay], ['maxDelay', maxDelay]]) {
    if (!isDelay(v)) throw argsError(`options.reconnect.${key} must be a number of ms from 0 to ${MAX_TIMER_MS}`);
  }
  if (minDelay > maxDelay) throw argsError('options.reconnect.minDelay must not be above maxDelay');
  if (!isRetries(retries)) throw argsError('options.reconnect.retries must be a whole number from 0, or Infinity');
  if (typeof jitter !== 'number' || !(jitter >= 0 && jitter <= 1)) throw argsError('options.reconnect.jitter must be a number from 0 to 1');
  if (strategy !== null && typeof strategy !== 'function') throw argsError('options.reconnect.strategy must be a function');
  return { minDelay, maxDelay, retries, jitter, strategy };
}

// The constructor's options; throws ERR_TARVEX_ARGS for anything it does not understand.
function clientOptions(options = {}) {
  const given = fields(options, ['path', 'timeout', 'reconnect', 'connections', 'lowLatency'], 'options');
  const path = given.path === undefined ? DEFAULT_PATH : given.path;
  const timeout = given.timeout === undefined ? DEFAULT_TIMEOUT_MS : given.timeout;
  if (!isPlainString(path)) throw argsError('options.path must be a string without NUL');
  if (!isTimeout(timeout)) throw argsError(`options.timeout must be a number of ms from 1 to ${MAX_TIMER_MS}`);
  const connections = given.connections === undefined ? DEFAULT_CONNECTIONS : given.connections;
  if (!Number.isInteger(connections) || connections < 1 || connections > MAX_CONNECTIONS) {
    throw argsError(`options.connections must be a whole number from 1 to ${MAX_CONNECTIONS}`);
  }
  const lowLatency = given.lowLatency === undefined ? true : given.lowLatency;
  if (typeof lowLatency !== 'boolean') throw argsError('options.lowLatency must be true or false');
  return { path, timeout, reconnect: reconnectOption(given.reconnect), connections, lowLatency };
}

// The wait before reconnection attempt `attempt` (1, 2, ...): doubling from
// minDelay, never above maxDelay, then shortened by up to `jitter` of itself
// so that clients that lost one driver together do not retry in lockstep:
//   delay = round(min(maxDelay, minDelay * 2^(attempt-1)) * (1 - jitter * r)), r in [0, 1)
// `random` is there for tests.
function backoff(reconnect, attempt, random = Math.random) {
  const capped = Math.min(reconnect.maxDelay, reconnect.minDelay * 2 ** Math.min(attempt - 1, 40));
  return reconnect.jitter === 0 ? capped : Math.round(capped * (1 - reconnect.jitter * random()));
}

// The wait the strategy asks for, false to give up; throws ERR_TARVEX_ARGS
// naming what it returned when that is neither.
function strategyDelay(strategy, attempt, lastError) {
  const delay = strategy(attempt, lastError);
  if (delay === false || isDelay(delay)) return delay;
  let shownValue;
  try {
    shownValue = typeof delay === 'string' ? JSON.stringify(delay) : String(delay);
  } catch {
    shownValue = typeof delay;
  }
  throw argsError(`options.reconnect.strategy returned ${shownValue.slice(0, 64)}; ` +
    `it must return a number of ms from 0 to ${MAX_TIMER_MS}, or false`);
}

// The trailing { signal } of a call, checked; `what` names it in errors.
function signalOption(value, what) {
  if (value === undefined) return null;
  if (Array.isArray(value)) throw argsError(`${what} must be an object`);
  const { signal } = fields(value, ['signal'], what);
  return checkSignal(signal, `${what}.signal`);
}

function checkSignal(signal, what) {
  if (signal === undefined) return null;
  let ok = false;
  try {
    ok = signal !== null && typeof signal === 'object' && typeof signal.aborted === 'boolean' &&
      typeof signal.addEventListener === 'function' && typeof signal.removeEventListener === 'function';
  } catch {
    // a getter that throws: not a signal
  }
  if (!ok) throw argsError(`${what} must be an AbortSignal`);
  return signal;
}

module.exports = {
  clientOptions, stringList, fields, backoff, strategyDelay, signalOption, checkSignal, isPlainString, MAX_TIMER_MS,
};
