'use strict';
// Memory of this process across TarvexClient calls, sampled as js_memory.js
// samples TarvexInterface: a warm-up, then a sample every STEP calls, each
// after a full garbage collection (run with --expose-gc); one JSON line.
//   node --expose-gc bench/js_client_memory.js SOCKET CALLS WARMUP STEP
const { TarvexClient } = require('..');

const [socket, calls, warmup, step] = process.argv.slice(2).map((v, i) => (i ? Number(v) : v));

const sample = () => {
  global.gc();
  return process.memoryUsage();
};

(async () => {
  const client = new TarvexClient({ path: socket, reconnect: false });
  await client.start();
  // One call is a write or a read, alternately, as in js_memory.js a pair is two.
  const once = (i) => (i % 2 ? client.read('bench.memory') : client.write('bench.memory', String(i)));
  for (let i = 0; i < warmup; i++) await once(i);
  const samples = [sample()];
  for (let i = 1; i <= calls; i++) {
    await once(i);
    if (i % step === 0) samples.push(sample());
  }
  await client.stop();
  const series = (key) => samples.map((m) => m[key]);
  console.log(JSON.stringify({ calls, warmup, step, rss: series('rss'), heapUsed: series('heapUsed'), heapTotal: series('heapTotal'), external: series('external') }));
})();
