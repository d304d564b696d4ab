'use strict';
// CLIENTS TarvexClients in this one process, each making sequential reads for
// SECONDS; prints the aggregate operations per second as one JSON line, like
// the C load generator.
//   node bench/js_client_throughput.js SOCKET CLIENTS SECONDS [LOW_LATENCY|anchor]
// LOW_LATENCY: "true" or "false" for the clients' lowLatency option (default:
// theirs). "anchor": the same CLIENTS readers on anchor (b) instead (one thread
// per connection, CLIENTS of them, answering through a uv_async_t; the
// benchmarks' own addon, bench/anchors/), the design an addon author would
// write in TarvexClient's place.
const path = require('path');

const [socket, clients, seconds, mode] = process.argv.slice(2);
const build = path.resolve(__dirname, '..', process.env.TARVEX_BUILD_DIR || 'build');

// CLIENTS readers, each with read(name) and a way to end.
async function readers() {
  const count = Number(clients);
  if (mode === 'anchor') {
    const { ThreadAnchor } = require(path.join(build, 'bench', 'tarvex_anchors.node'));
    const anchor = new ThreadAnchor(socket, count, false);
    const write = async (name, value) => {
      const t = new (require('..').TarvexInterface)();
      t.start(socket);
      t.write(name, value);
      t.stop();
    };
    return { all: Array.from({ length: count }, () => anchor), write, stop: async () => anchor.close() };
  }
  const { TarvexClient } = require('..');
  const options = mode === undefined ? {} : { lowLatency: mode === 'true' };
  const all = Array.from({ length: count }, () => new TarvexClient({ path: socket, reconnect: false, ...options }));
  await Promise.all(all.map((c) => c.start()));
  return { all, write: (n, v) => all[0].write(n, v), stop: () => Promise.all(all.map((c) => c.stop())) };
}

async function readUntil(client, deadline) {
  let ops = 0;
  while (Date.now() < deadline) {
    await client.read('bench.speed');
    ops++;
  }
  return ops;
}

(async () => {
  const { all, write, stop } = await readers();
  await write('bench.speed', '1234567890');
  await Promise.all(all.map((c) => readUntil(c, Date.now() + 200))); // warm-up
  const started = process.hrtime.bigint();
  const ops = await Promise.all(all.map((c) => readUntil(c, Date.now() + Number(seconds) * 1000)));
  const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
  await stop();
  const total = ops.reduce((a, b) => a + b, 0);
  console.log(JSON.stringify({ clients: Number(clients), ops_per_s: Math.round(total / elapsed) }));
})();
