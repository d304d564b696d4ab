'use strict';
// Every name a simulator holds, through the control channel's `list FROM`.
// Assumed to mirror `calls FROM`: the reply is `ok FIRST NEXT TOTAL` and the
// names numbered FIRST to NEXT-1, bytewise sorted and percent-encoded, about
// 32 KiB of them at most; a reader asks again from NEXT until NEXT reaches
// TOTAL. A daemon without the command answers `error unknown command`.
const { decode } = require('./encoding');
const { refusal } = require('./connection');

const MAX_ROUNDS = 100000;

class ListUnsupportedError extends Error {}

async function listNames(control) {
  const names = [];
  let from = 0;
  for (let round = 0; round < MAX_ROUNDS; round++) {
    const reply = await control.send(`list ${from}`);
    if (/^error unknown command/.test(reply)) {
      throw new ListUnsupportedError('this tarvexd has no "list" command on its control channel; name the variables');
    }
    const words = reply.split(' ');
    const [first, next, total] = words.slice(1, 4).map(Number);
    if (words[0] !== 'ok' || ![first, next, total].every(Number.isSafeInteger) || words.length - 4 !== next - first) {
      throw new Error(`list: ${words[0] === 'error' ? refusal(reply) : `a reply not understood: ${reply.slice(0, 80)}`}`);
    }
    for (const word of words.slice(4)) {
      const name = decode(word);
      if (name === null) throw new Error(`list: a name badly encoded: ${word.slice(0, 80)}`);
      names.push(name);
    }
    if (next >= total) return names;
    if (next <= from) throw new Error(`list: no progress from ${from}`);
    from = next;
  }
  throw new Error('list: too many rounds');
}

module.exports = { listNames, ListUnsupportedError };
