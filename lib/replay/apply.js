'use strict';
// One change of a recording made true in the daemon, through its control
// channel: a value is set (and a name that was failing served again),
// a status makes every later request for the name fail with it.
const { encode } = require('../control/encoding');
const { refusal } = require('../control/connection');

async function ask(control, line) {
  const reply = await control.send(line);
  if (reply !== 'ok') throw new Error(refusal(reply));
}

// `failing`: the names this replay has made fail, kept up to date.
async function applyEntry(control, entry, failing) {
  const name = encode(entry.name);
  if (entry.status !== undefined) {
    await ask(control, `fail ${name} ${entry.status}`);
    failing.add(entry.name);
    return;
  }
  // The value goes in while the name still fails, so that no client reads
  // the value it held before it failed.
  await ask(control, `set ${name} ${encode(entry.value)}`);
  if (failing.has(entry.name)) {
    await ask(control, `unfail ${name}`);
    failing.delete(entry.name);
  }
}

module.exports = { applyEntry };
