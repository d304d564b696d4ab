'use strict';
// One process of the kill-and-restart test: OBJECTS TarvexInterface objects
// that write and read back their own variables until stdin closes, reconnecting
// with start() whenever their connection is gone. Prints "ready" once its
// first round of calls is done, and its tally as JSON on the last line.
const { TarvexInterface } = require(process.env.ADDON);

const socket = process.env.SOCKET;
const id = process.env.WORKER;
const ALLOWED = new Set([
  'Lost connection to tarvex',
  "Couldn't open connection to tarvex",
  "Tried to read but tarvex driver isn't connected",
  "Tried to write but tarvex driver isn't connected",
]);
const objects = Array.from({ length: Number(process.env.OBJECTS) }, (_, k) => ({
  t: new TarvexInterface(),
  name: `w${id}.o${k}`,
  seq: 0,
}));
const tally = { ok: 0, failures: {}, unexpected: [], wrong: [], final: 0 };
let stopping = false;
process.stdin.on('end', () => {
  stopping = true;
});
process.stdin.resume();

// Writes a fresh value and reads it back; since the daemon forgets everything
// when it dies, a value is only ever compared on the connection that wrote it.
function roundTrip(o) {
  if (!o.t.isConnected()) o.t.start(socket);
  const value = `${id}-${o.seq++}`;
  o.t.write(o.name, value);
  const got = o.t.read(o.name);
  if (got !== value) tally.wrong.push({ name: o.name, got, expected: value });
}

function step(o) {
  try {
    roundTrip(o);
    tally.ok++;
  } catch (error) {
    tally.failures[error.message] = (tally.failures[error.message] || 0) + 1;
    if (!ALLOWED.has(error.message)) tally.unexpected.push(error.message);
  }
}

let ready = false;
function tick() {
  for (const o of objects) step(o);
  if (!ready) {
    ready = true;
    console.log('ready');
  }
  if (!stopping) return setImmediate(tick);
  for (const o of objects) {
    try {
      roundTrip(o); // the daemon is up for good now: this must work
      tally.final++;
    } catch (error) {
      tally.unexpected.push(`final: ${error.message}`);
    }
    o.t.stop();
  }
  console.log(JSON.stringify(tally));
}
tick();
