'use strict';
// RSS of this process across read and write calls: a warm-up, then a sample
// every STEP calls; prints one JSON line. Each sample follows a full garbage
// collection (run with --expose-gc), so that what is counted is memory kept,
// not garbage the collector has not got to yet.
//   node --expose-gc bench/js_memory.js SOCKET CALLS WARMUP STEP
const { TarvexInterface } = require('..');

const [socket, calls, warmup, step] = process.argv.slice(2).map((v, i) => (i ? Number(v) : v));
const t = new TarvexInterface();
t.start(socket);
const once = (i) => {
  t.write('bench.memory', String(i));
  t.read('bench.memory');
};
for (let i = 0; i < warmup; i++) once(i);
const sample = () => {
  global.gc();
  return process.memoryUsage();
};
const samples = [sample()];
for (let i = 1; i <= calls; i++) {
  once(i);
  if (i % step === 0) samples.push(sample());
}
t.stop();
const series = (key) => samples.map((m) => m[key]);
console.log(JSON.stringify({ calls, warmup, step, rss: series('rss'), heapUsed: series('heapUsed'), external: series('external') }));
