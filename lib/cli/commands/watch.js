'use strict';
// tarvex watch NAME...: a line each time a value changes, until SIGINT or
// SIGTERM. TarvexClient keeps the connection, reopening it with its back-off,
// and the watch says each change and each name the driver starts refusing
// once; what this adds is saying once that the driver is not there yet, that
// the connection was lost, and that it is back.
const { pathReason } = require('../diagnose');
const { GLOBAL_OPTIONS } = require('../global_options');
const { loadPackage } = require('../load_package');
const { RECONNECT, connect, whenStopped, stopClient } = require('../connection');
const { OPEN_FAILED, explain } = require('../report');
const { sayError, tell } = require('../say');
const { jsonObject } = require('../json_object');
const { EXIT, DEFAULT_SOCKET } = require('../../constants');

async function watch(tarvex, options, output, signal) {
  const path = options.socket ?? DEFAULT_SOCKET;
  const reason = pathReason(path);
  if (reason) throw Object.assign(new Error(OPEN_FAILED), { reason }); // waiting cannot help
  const client = new tarvex.TarvexClient({ path, timeout: options.timeout, reconnect: RECONNECT });
  reportConnection(client, options);
  try {
    // Connected first, so that the first round reads at once, not an interval later.
    await Promise.race([connect(client, signal), whenStopped(signal)]);
    if (signal.aborted) return EXIT.ok;
    for await (const item of client.watch(options.names, { interval: options.interval, errors: true, signal })) {
      if (item.error) {
        sayError(item.error.message, item.error, options);
        continue;
      }
      const time = new Date().toISOString();
      const entries = [['time', time], ['name', item.name], ['value', item.value]];
      output.line(options.json ? jsonObject(entries) : `${time} ${item.name} ${item.value}`);
    }
  } finally {
    await stopClient(client);
  }
  return EXIT.ok;
}

// One line on stderr when the driver is first missing (with the reason), when
// the connection is lost, and when it is back.
function reportConnection(client, options) {
  let state = 'starting';
  let said = Promise.resolve();
  client.on('reconnecting', ({ error }) => {
    if (state !== 'starting') return;
    state = 'waiting';
    said = explain(error ?? new Error(OPEN_FAILED), options).then((text) => tell('note', `${text}; waiting for the driver`, options));
  });
  client.on('lost', (error) => {
    state = 'lost';
    sayError(error.message, error, options);
  });
  client.on('connect', async () => {
    const was = state;
    state = 'connected';
    await said; // the reason for the wait comes first
    if (was === 'waiting') tell('note', 'connected', options);
    if (was === 'lost') tell('note', 'connected again', options);
  });
}

module.exports = {
  name: 'watch',
  usage: { synopsis: 'tarvex watch NAME... [--interval MS]', summary: 'print a line each time a value changes, until interrupted' },
  arity: { min: 1, max: Infinity, shape: 'NAME...' },
  options: GLOBAL_OPTIONS,
  run(options, { stopper, output }) {
    // Without these a signal would kill it mid-line; with them it stops at once.
    process.on('SIGINT', () => stopper.abort());
    process.on('SIGTERM', () => stopper.abort());
    const tarvex = loadPackage(options);
    return watch(tarvex, options, output, stopper.signal);
  },
};
