'use strict';
// For a replay as fast as it is read: after a change, the wait until some
// client has read that name (the daemon's record of its calls says so), so
// that the next change cannot overtake it.
const { callsFrom } = require('../control/calls');

const POLL_MS = 2;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Resolves once a read of `name` is recorded at or after call number `from`;
// rejects after `ms`, or as soon as `stopped()` says so.
async function untilRead(control, name, from, { ms, stopped }) {
  const deadline = Date.now() + ms;
  let at = from;
  for (;;) {
    const page = await callsFrom(control, at);
    if (page.total < at) at = 0; // the calls were cleared meanwhile: a later read is numbered from 0
    else {
      if (page.calls.some((call) => call.kind === 'read' && call.name === name)) return;
      at = Math.max(at, page.next);
      if (page.next < page.total) continue;
    }
    if (stopped()) return;
    if (Date.now() > deadline) throw new Error(`no client read ${JSON.stringify(name)} within ${ms} ms`);
    await sleep(POLL_MS);
  }
}

module.exports = { untilRead };
