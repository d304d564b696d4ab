'use strict';
// The daemon's record of the reads and writes it answered (`calls FROM`,
// docs/protocol.md), one reply at a time: a reader that wants them all asks
// again from `next`.
const { decode } = require('./encoding');
const { refusal } = require('./connection');

const PAST_ANY = Number.MAX_SAFE_INTEGER;

// { first, next, total, calls: [{ kind: 'read' | 'write', name, value? }] }
async function callsFrom(control, from) {
  const reply = await control.send(`calls ${from}`);
  const words = reply.split(' ');
  const [first, next, total] = words.slice(1, 4).map(Number);
  if (words[0] !== 'ok' || ![first, next, total].every(Number.isSafeInteger)) {
    throw new Error(`calls: ${words[0] === 'error' ? refusal(reply) : `a reply not understood: ${reply.slice(0, 80)}`}`);
  }
  const calls = [];
  for (let i = 4; i < words.length; ) {
    const write = words[i] === 'w';
    const name = decode(words[i + 1] ?? '');
    const call = write ? { kind: 'write', name, value: decode(words[i + 2] ?? '') } : { kind: 'read', name };
    calls.push(call);
    i += write ? 3 : 2;
  }
  return { first, next, total, calls };
}

// How many calls the daemon has recorded so far.
async function callCount(control) {
  return (await callsFrom(control, PAST_ANY)).total;
}

module.exports = { callsFrom, callCount };
