'use strict';
// A command's TarvexClient: started with the back-off or once, and stopped
// without waiting on a call stuck in a hung driver.
const { setTimeout: delay } = require('timers/promises');
const { exitCodeOf } = require('./exit_code');
const { EXIT, DEFAULT_SOCKET, STOP_GRACE_MS } = require('../constants');

// For the commands that run until stopped: they wait for the driver.
const RECONNECT = Object.freeze({ minDelay: 100, maxDelay: 5000 });

// Resolves when the stopper fires (at once if it has).
function whenStopped(signal) {
  if (signal.aborted) return Promise.resolve();
  return new Promise((resolve) => signal.addEventListener('abort', resolve, { once: true }));
}

// Resolves once connected. start() tries again with the back-off for as long
// as the client lives, so a rejection other than its stop is a real failure.
async function connect(client, signal) {
  try {
    await client.start();
  } catch (error) {
    if (!signal.aborted) throw error;
  }
}

// A call stuck in a hung driver holds stop() up to the client's timeout; the
// command does not wait for it, and the process exits.
const stopClient = (client) => Promise.race([client.stop(), delay(STOP_GRACE_MS)]);

// One connection, each call bounded by --timeout: `use(client)` is the
// command. A call stuck in the library is abandoned: the command ends
// without waiting for it.
async function withConnection(tarvex, options, stopper, use) {
  const client = new tarvex.TarvexClient({ path: options.socket ?? DEFAULT_SOCKET, timeout: options.timeout, reconnect: false });
  let code;
  try {
    await client.start();
    code = await use(client);
    return code;
  } catch (error) {
    code = exitCodeOf(error);
    throw error;
  } finally {
    if (code === EXIT.timeout) stopper.abort();
    else await stopClient(client);
  }
}

module.exports = { RECONNECT, whenStopped, connect, stopClient, withConnection };
