'use strict';
// CLIENTS TarvexClients in this one process, each making sequential reads for
// SECONDS; prints the aggregate operations per second as one JSON line, like
// the C load generator.
//   node bench/js_client_throughput.js SOCKET CLIENTS SECONDS [LOW_LATENCY]
// LOW_LATENCY: "true" or "false" for the clients' lowLatency option (default: theirs).
const { TarvexClient } = require('..');

const [socket, clients, seconds, lowLatency] = process.argv.slice(2);
const options = lowLatency === undefined ? {} : { lowLatency: lowLatency === 'true' };

async function readUntil(client, deadline) {
  let ops = 0;
  while (Date.now() < deadline) {
    await client.read('bench.speed');
    ops++;
  }
  return ops;
}

(async () => {
  const all = Array.from({ length: Number(clients) }, () => new TarvexClient({ path: socket, reconnect: false, ...options }));
  await Promise.all(all.map((c) => c.start()));
  await all[0].write('bench.speed', '1234567890');
  await Promise.all(all.map((c) => readUntil(c, Date.now() + 200))); // warm-up
  const started = process.hrtime.bigint();
  const ops = await Promise.all(all.map((c) => readUntil(c, Date.now() + Number(seconds) * 1000)));
  const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
  await Promise.all(all.map((c) => c.stop()));
  const total = ops.reduce((a, b) => a + b, 0);
  console.log(JSON.stringify({ clients: Number(clients), ops_per_s: Math.round(total / elapsed) }));
})();
