'use strict';
// For a replay as fast as it is read: after a change, the wait until clients
// have read that name twice (the daemon's record of its calls says so). The
// first read sees the change; the second begins a later round of a service
// that polls, so the round that saw the change alone is over, and the next
// change cannot land in it (a round whose reads run in parallel would
// otherwise take both changes at once, in its own order).
const { callsFrom } = require('../control/calls');

const POLL_MS = 2;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const READS_NEEDED = 2;

// Resolves once two reads of `name` are recorded at or after call number
// `from`; rejects after `ms`, or as soon as `stopped()` says so.
async function untilRead(control, name, from, { ms, stopped }) {
  const deadline = Date.now() + ms;
  let at = from;
  let reads = 0;
  for (;;) {
    const page = await callsFrom(control, at);
    if (page.total < at) at = 0; // the calls were cleared meanwhile: a later read is numbered from 0
    else {
      reads += page.calls.filter((call) => call.kind === 'read' && call.name === name).length;
      if (reads >= READS_NEEDED) return;
      at = Math.max(at, page.next);
      if (page.next < page.total) continue;
    }
    if (stopped()) return;
    if (Date.now() > deadline) throw new Error(`no client read ${JSON.stringify(name)} within ${ms} ms`);
    await sleep(POLL_MS);
  }
}

module.exports = { untilRead };
