'use strict';
// Recordings made by hand for the tests, and a service that watches names
// and keeps every value it saw.
const fs = require('fs');
const path = require('path');
const paths = require('./paths');
const { header } = require('../../../lib/recording');

process.env.TARVEX_ADDON = paths.addon;
const { TarvexClient } = require('../../../lib');

// Writes a recording of `entries` ({ t, name, value | status }) into `dir`.
function writeRecording(dir, file, names, entries) {
  const out = path.join(dir, file);
  const lines = [header({ socket: '/device.uds', names, interval: 100, version: 'test', started: new Date(0) }), ...entries];
  fs.writeFileSync(out, lines.map((line) => `${JSON.stringify(line)}\n`).join(''));
  return out;
}

// A service: reads `names` every few ms and notes each value (or failure) it sees.
async function watchingService(socket, names, interval = 5) {
  const client = new TarvexClient({ path: socket });
  await client.start();
  const seen = [];
  const stopper = new AbortController();
  const running = (async () => {
    for await (const item of client.watch(names, { interval, errors: true, signal: stopper.signal })) {
      seen.push(item.error ? { name: item.name, status: item.error.status } : { name: item.name, value: item.value });
    }
  })();
  return {
    seen,
    client,
    async stop() {
      stopper.abort();
      await running;
      await client.stop();
    },
  };
}

module.exports = { writeRecording, watchingService, TarvexClient };
