'use strict';
// Every name a simulator holds, through the control channel's `list AFTER`
// (docs/protocol.md): the reply is `ok TOTAL REST` and the names after AFTER
// in byte order, about 32 KiB of them; a reader asks again after the last
// name given until REST is 0. An older daemon answers `error unknown command`.
const { decode } = require('./encoding');
const { ControlConnection, refusal } = require('./connection');

const MAX_ROUNDS = 100000;

class ListUnsupportedError extends Error {}

async function listNames(control) {
  const names = [];
  let after = ''; // as the daemon wrote it, so that any bytes go back unchanged
  for (let round = 0; round < MAX_ROUNDS; round++) {
    const reply = await control.send(`list ${after}`);
    if (/^error unknown command/.test(reply)) {
      throw new ListUnsupportedError('this tarvexd has no "list" command on its control channel; name the variables');
    }
    const words = reply.split(' ');
    const rest = Number(words[2]);
    if (words[0] !== 'ok' || !Number.isSafeInteger(Number(words[1])) || !Number.isSafeInteger(rest) || rest < 0) {
      throw new Error(`list: ${words[0] === 'error' ? refusal(reply) : `a reply not understood: ${reply.slice(0, 80)}`}`);
    }
    const page = words.slice(3);
    for (const word of page) {
      const name = decode(word);
      if (name === null) throw new Error(`list: a name badly encoded: ${word.slice(0, 80)}`);
      names.push(name);
    }
    if (rest === 0) return names;
    if (page.length === 0) throw new Error(`list: no progress after ${JSON.stringify(after)}`);
    after = page[page.length - 1];
  }
  throw new Error('list: too many rounds');
}

// The same over a connection of its own to the control socket at `path`.
async function listNamesAt(path) {
  const control = new ControlConnection(path);
  try {
    return await listNames(control);
  } finally {
    control.close();
  }
}

module.exports = { listNames, listNamesAt, ListUnsupportedError };
