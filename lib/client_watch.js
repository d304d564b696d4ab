'use strict';
// watch(): the library has no notifications, so the variables are polled.
// Every round reads each name; a value that differs from the last one seen
// (the first read counts) is yielded. Rounds without a connection are
// skipped, so a watch carries on across reconnections. With `errors`, a name
// the driver starts refusing is yielded once as { name, error }, and its next
// value counts as a change again.
const { tarvexError } = require('./client_errors');
const { isPlainString, MAX_TIMER_MS } = require('./client_options');

const WATCH_HOOKS = Symbol('tarvex watch hooks');
const DEFAULT_INTERVAL_MS = 1000;

const validInterval = (v) => typeof v === 'number' && Number.isFinite(v) && v >= 1 && v <= MAX_TIMER_MS;

function watchSettings(names, options) {
  if (!Array.isArray(names) || names.length === 0) return null;
  if (!names.every(isPlainString)) return null;
  if (options !== undefined && (options === null || typeof options !== 'object')) return null;
  const interval = options === undefined || options.interval === undefined ? DEFAULT_INTERVAL_MS : options.interval;
  const errors = options === undefined || options.errors === undefined ? false : options.errors;
  if (!validInterval(interval) || typeof errors !== 'boolean') return null;
  return { names: [...new Set(names)], interval, errors };
}

// A wait that ends early when the watch is ended.
function wakeableSleep() {
  let wake = null;
  return {
    sleep: (ms) =>
      new Promise((resolve) => {
        const timer = setTimeout(() => wake(), ms);
        wake = () => {
          clearTimeout(timer);
          wake = null;
          resolve();
        };
      }),
    wake: () => wake && wake(),
  };
}

async function* watchVariables(client, names, options) {
  const settings = watchSettings(names, options);
  if (!settings) throw tarvexError('ERR_TARVEX_ARGS');
  const hooks = client[WATCH_HOOKS];
  if (hooks.stopped()) return;
  let ended = false;
  const pause = wakeableSleep();
  const forget = hooks.add(() => {
    ended = true;
    pause.wake();
  });
  const last = new Map();
  const refused = new Set();
  try {
    while (!ended) {
      if (client.isConnected()) {
        const results = await Promise.allSettled(settings.names.map((name) => client.read(name)));
        for (let i = 0; i < results.length && !ended; i++) {
          const { status, value, reason } = results[i];
          const name = settings.names[i];
          if (status !== 'fulfilled') {
            if (!settings.errors || reason.code !== 'ERR_TARVEX_FAILED' || refused.has(name)) continue;
            refused.add(name);
            last.delete(name);
            yield { name, error: reason };
            continue;
          }
          refused.delete(name);
          if (last.has(name) && last.get(name) === value) continue;
          const previous = last.get(name);
          last.set(name, value);
          yield { name, value, previous };
        }
      }
      if (!ended) await pause.sleep(settings.interval);
    }
  } finally {
    forget();
  }
}

module.exports = { watchVariables, WATCH_HOOKS };
