'use strict';
// tarvex write NAME VALUE: sets one variable; prints nothing, or with --json
// the pair.
const { GLOBAL_OPTIONS } = require('../global_options');
const { loadPackage } = require('../load_package');
const { withConnection } = require('../connection');
const { tell } = require('../say');
const { jsonObject } = require('../json_object');
const { EXIT, READ_BUFFER_BYTES } = require('../../constants');

async function write(client, options, output) {
  const [name, value] = options.names;
  const bytes = Buffer.byteLength(value);
  if (bytes >= READ_BUFFER_BYTES) {
    const most = READ_BUFFER_BYTES - 1;
    tell('warning', `the value is ${bytes} bytes; a read returns at most ${most}, so reading ${name} will fail`, options);
  }
  await client.write(name, value);
  if (options.json) output.line(jsonObject([[name, value]]));
  return EXIT.ok;
}

module.exports = {
  name: 'write',
  usage: { synopsis: 'tarvex write NAME VALUE', summary: 'set a variable' },
  arity: { min: 2, max: 2, shape: 'NAME VALUE' },
  options: GLOBAL_OPTIONS,
  run(options, { stopper, output }) {
    const tarvex = loadPackage(options);
    return withConnection(tarvex, options, stopper, (client) => write(client, options, output));
  },
};
