'use strict';
// The options of a replay: how its time runs.
const MAX_SPEED = 10000;
const DEFAULT_READ_TIMEOUT_MS = 60000;
const { MAX_TIMER_MS: MAX_TIMEOUT_MS } = require('../constants');

// { speed, asFastAsRead, readTimeoutMs }; throws TypeError or RangeError.
function replaySettings(options = {}, what = 'replay') {
  if (options === null || typeof options !== 'object') throw new TypeError(`${what}: options must be an object`);
  const { speed = 1, asFastAsRead = false, readTimeoutMs = DEFAULT_READ_TIMEOUT_MS } = options;
  if (typeof asFastAsRead !== 'boolean') throw new TypeError(`${what}: asFastAsRead must be true or false`);
  if (typeof speed !== 'number' || !(speed > 0 && speed <= MAX_SPEED)) {
    throw new RangeError(`${what}: speed must be a number above 0, at most ${MAX_SPEED}`);
  }
  if (asFastAsRead && options.speed !== undefined) throw new TypeError(`${what}: speed or asFastAsRead, not both`);
  if (!Number.isInteger(readTimeoutMs) || readTimeoutMs < 1 || readTimeoutMs > MAX_TIMEOUT_MS) {
    throw new RangeError(`${what}: readTimeoutMs must be a whole number of ms from 1 to ${MAX_TIMEOUT_MS}`);
  }
  return { speed, asFastAsRead, readTimeoutMs };
}

module.exports = { replaySettings };
