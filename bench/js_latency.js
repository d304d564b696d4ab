'use strict';
// Sequential read and write of one TarvexInterface, each call timed on its
// own after a warm-up; prints one JSON line per operation.
//   node bench/js_latency.js SOCKET N
const { TarvexInterface } = require('..');
const { WARMUP, NAME, VALUE, report } = require('./latency_samples');

const [socket, count] = process.argv.slice(2);
const n = Number(count);

function measure(op, call) {
  for (let i = 0; i < WARMUP; i++) call();
  const samples = new Float64Array(n);
  for (let i = 0; i < n; i++) {
    const t0 = process.hrtime.bigint();
    call();
    samples[i] = Number(process.hrtime.bigint() - t0);
  }
  report('js', op, samples);
}

const t = new TarvexInterface();
t.start(socket);
t.write(NAME, VALUE);
measure('read', () => t.read(NAME));
measure('write', () => t.write(NAME, VALUE));
t.stop();
