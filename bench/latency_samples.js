'use strict';
// What the per-call latency benchmarks share: the variable they time, the
// warm-up, and the JSON line a run of timings is summed up in.
const WARMUP = 20000;
const NAME = 'bench.speed';
const VALUE = '1234567890';

// Prints the median and 99th percentile of `samples` (ns, a Float64Array).
function report(mode, op, samples) {
  samples.sort();
  const n = samples.length;
  console.log(JSON.stringify({ mode, op, n, median_ns: samples[n >> 1], p99_ns: samples[Math.floor(n * 0.99)] }));
}

module.exports = { WARMUP, NAME, VALUE, report };
