'use strict';
// Bounded waits for the asynchronous tests.
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Resolves with the event's first argument; rejects after `ms`.
function nextEvent(emitter, name, ms = 5000) {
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
  const deadline = Date.now() + ms;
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

module.exports = { sleep, nextEvent, until, record };
