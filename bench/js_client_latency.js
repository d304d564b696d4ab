'use strict';
// Sequential awaited read and write of one TarvexClient, each call timed on
// its own after a warm-up; prints one JSON line per operation, as
// js_latency.js does for TarvexInterface.
//   node bench/js_client_latency.js SOCKET N
const { TarvexClient } = require('..');
const { WARMUP, NAME, VALUE, report } = require('./latency_samples');

const [socket, count] = process.argv.slice(2);
const n = Number(count);

async function measure(op, call) {
  for (let i = 0; i < WARMUP; i++) await call();
  const samples = new Float64Array(n);
  for (let i = 0; i < n; i++) {
    const t0 = process.hrtime.bigint();
    await call();
    samples[i] = Number(process.hrtime.bigint() - t0);
  }
  report('client', op, samples);
}

(async () => {
  const client = new TarvexClient({ path: socket, reconnect: false });
  await client.start();
  await client.write(NAME, VALUE);
  await measure('read', () => client.read(NAME));
  await measure('write', () => client.write(NAME, VALUE));
  await client.stop();
})();
