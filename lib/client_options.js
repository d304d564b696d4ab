'use strict';
// The options of TarvexClient, checked once, with their defaults.
const { tarvexError } = require('./client_errors');

const DEFAULT_PATH = '/tmp/IPC_NS_Socket.uds';
const DEFAULT_TIMEOUT_MS = 5000;
const DEFAULT_RECONNECT = { minDelay: 100, maxDelay: 5000, retries: Infinity };
// The longest delay a Node timer keeps as given.
const MAX_TIMER_MS = 2147483647;

const isPlainString = (v) => typeof v === 'string' && !v.includes('\0');
const isDelay = (v) => typeof v === 'number' && Number.isFinite(v) && v >= 0 && v <= MAX_TIMER_MS;
const isTimeout = (v) => isDelay(v) && v >= 1;
const isRetries = (v) => v === Infinity || (Number.isInteger(v) && v >= 0);

function reconnectOption(value) {
  if (value === undefined || value === true) return { ...DEFAULT_RECONNECT };
  if (value === false) return null;
  if (value === null || typeof value !== 'object') return undefined;
  const merged = { ...DEFAULT_RECONNECT, ...value };
  const { minDelay, maxDelay, retries } = merged;
  if (!isDelay(minDelay) || !isDelay(maxDelay) || minDelay > maxDelay || !isRetries(retries)) return undefined;
  return { minDelay, maxDelay, retries };
}

// Throws ERR_TARVEX_ARGS for anything it does not understand.
function clientOptions(options = {}) {
  if (options === null || typeof options !== 'object') throw tarvexError('ERR_TARVEX_ARGS');
  const path = options.path === undefined ? DEFAULT_PATH : options.path;
  const timeout = options.timeout === undefined ? DEFAULT_TIMEOUT_MS : options.timeout;
  const reconnect = reconnectOption(options.reconnect);
  if (!isPlainString(path) || !isTimeout(timeout) || reconnect === undefined) throw tarvexError('ERR_TARVEX_ARGS');
  return { path, timeout, reconnect };
}

// The wait before reconnection attempt `attempt` (1, 2, ...): doubling from
// minDelay, never above maxDelay.
function backoff(reconnect, attempt) {
  return Math.min(reconnect.maxDelay, reconnect.minDelay * 2 ** Math.min(attempt - 1, 40));
}

module.exports = { clientOptions, backoff, isPlainString, MAX_TIMER_MS };
