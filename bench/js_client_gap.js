'use strict';
// How responsive the event loop stays with CALLS reads in flight against a
// slow driver (tarvexd --latency): the largest gap between two ticks of a
// 5 ms timer over SECONDS, beside the same figure with nothing in flight.
// The calls are spread over CLIENTS clients; each keeps its share queued.
//   node bench/js_client_gap.js SOCKET CALLS CLIENTS SECONDS
const { TarvexClient } = require('..');

const [socket, calls, clients, seconds] = process.argv.slice(2).map((v, i) => (i ? Number(v) : v));
const TICK_MS = 5;

function largestGap(ms) {
  return new Promise((resolve) => {
    let last = process.hrtime.bigint();
    let largest = 0;
    const timer = setInterval(() => {
      const now = process.hrtime.bigint();
      largest = Math.max(largest, Number(now - last) / 1e6);
      last = now;
    }, TICK_MS);
    setTimeout(() => {
      clearInterval(timer);
      resolve(largest);
    }, ms);
  });
}

(async () => {
  const idle = await largestGap(1000);
  const all = Array.from({ length: clients }, () => new TarvexClient({ path: socket, reconnect: false, timeout: 60000 }));
  await Promise.all(all.map((c) => c.start()));
  let running = true;
  let answered = 0;
  let inFlight = 0;
  let peak = 0;
  const keepGoing = async (client) => {
    while (running) {
      inFlight++;
      peak = Math.max(peak, inFlight);
      await client.read('bench.gap').catch(() => {});
      inFlight--;
      answered++;
    }
  };
  const loops = Array.from({ length: calls }, (_, i) => keepGoing(all[i % clients]));
  const busy = await largestGap(seconds * 1000);
  running = false;
  await Promise.all(loops);
  await Promise.all(all.map((c) => c.stop()));
  console.log(JSON.stringify({ calls, clients, idle_gap_ms: idle, busy_gap_ms: busy, answered, peak_in_flight: peak }));
})();
