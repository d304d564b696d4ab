'use strict';
// tarvex read NAME...: each value on a line of its own, or one JSON object.
const { GLOBAL_OPTIONS } = require('../global_options');
const { loadPackage } = require('../load_package');
const { withConnection } = require('../connection');
const { report } = require('../report');
const { exitCodeOf } = require('../exit_code');
const { jsonObject } = require('../json_object');
const { EXIT } = require('../../constants');

// A name that cannot be read is said on stderr and the others are still
// read, up to a lost connection; the exit code is the worst one met.
async function readAll(client, options, output) {
  const entries = [];
  let code = EXIT.ok;
  for (const name of options.names) {
    try {
      const value = await client.read(name);
      entries.push([name, value]);
      if (!options.json) output.line(value);
    } catch (error) {
      await report(error, options);
      code = Math.max(code, exitCodeOf(error));
      if (code >= EXIT.connection) break;
    }
  }
  if (options.json) output.line(jsonObject(entries));
  return code;
}

module.exports = {
  name: 'read',
  usage: { synopsis: 'tarvex read NAME...', summary: "print each variable's value" },
  arity: { min: 1, max: Infinity, shape: 'NAME...' },
  options: GLOBAL_OPTIONS,
  run(options, { stopper, output }) {
    const tarvex = loadPackage(options);
    return withConnection(tarvex, options, stopper, (client) => readAll(client, options, output));
  },
};
