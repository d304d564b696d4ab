'use strict';
// The options every command without options of its own takes, before, between
// or after the command and its names: how each is read, its default, its line
// in the help.
const { DEFAULT_SOCKET } = require('../constants');

const DEFAULT_TIMEOUT_MS = 5000;
const MAX_TIMEOUT_MS = 3600000;

const GLOBAL_OPTIONS = {
  socket: { type: 'string', arg: 'PATH', default: undefined, help: `the driver's socket (default ${DEFAULT_SOCKET})` },
  json: { type: 'boolean', default: false, help: 'machine-readable output (errors too, on stderr)' },
  interval: { type: 'string', arg: 'MS', default: '500', help: 'how often watch polls (default 500)' },
  timeout: {
    type: 'string',
    arg: 'MS',
    default: String(DEFAULT_TIMEOUT_MS),
    help: `how long read, write and doctor wait for the driver (default ${DEFAULT_TIMEOUT_MS})`,
  },
  verbose: { type: 'boolean', default: false, help: 'on a failure to load, the whole cause (also NODE_DEBUG=tarvex)' },
  help: { type: 'boolean', short: 'h', default: false, help: 'this text' },
  version: { type: 'boolean', default: false, help: "the package's version" },
};

// What parseArgs is given: the type and short name alone.
const PARSE_TABLE = Object.fromEntries(
  Object.entries(GLOBAL_OPTIONS).map(([name, { type, short }]) => [name, short === undefined ? { type } : { type, short }]),
);
const defaults = () => Object.fromEntries(Object.entries(GLOBAL_OPTIONS).map(([name, option]) => [name, option.default]));

module.exports = { GLOBAL_OPTIONS, PARSE_TABLE, defaults, DEFAULT_TIMEOUT_MS, MAX_TIMEOUT_MS };
