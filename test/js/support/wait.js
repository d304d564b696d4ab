'use strict';
// Bounded waits for the asynchronous tests. A bound only turns a hang into
// a failure, so under emulation, where everything is many times slower, it
// is TARVEX_WAIT_SCALE times longer (scripts/lib/js-bounds.sh sets it).
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const WAIT_SCALE = Number(process.env.TARVEX_WAIT_SCALE) || 1;
const scaled = (ms) => ms * WAIT_SCALE;

// Resolves with the event's first argument; rejects after `ms`.
function nextEvent(emitter, name, ms = 5000) {
  ms = scaled(ms);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      emitter.off(name, on);
      reject(new Error(`no "${name}" within ${ms} ms`));
    }, ms);
    function on(value) {
      clearTimeout(timer);
      resolve(value);
    }
    emitter.once(name, on);
  });
}

// Polls `check` until it returns something truthy; rejects after `ms`.
async function until(check, what, ms = 5000) {
  const deadline = Date.now() + scaled(ms);
  for (;;) {
    const result = check();
    if (result) return result;
    if (Date.now() > deadline) throw new Error(`never happened: ${what}`);
    await sleep(5);
  }
}

// Every event of the given names, in order, as [name, argument].
function record(emitter, names) {
  const seen = [];
  for (const name of names) emitter.on(name, (value) => seen.push([name, value]));
  return seen;
}

module.exports = { sleep, nextEvent, until, record, scaled };
