'use strict';
// tarvex ui: the variables live in a browser page (docs/ui.md), served on
// 127.0.0.1 until SIGINT or SIGTERM. The first line on stdout is its URL.
const { UsageError } = require('../usage_error');
const { wholeNumber, namesFromFile } = require('../command_options');
const { loadPackage } = require('../load_package');
const { RECONNECT, connect, whenStopped, stopClient } = require('../connection');
const { tell } = require('../say');
const { EXIT, DEFAULT_SOCKET } = require('../../constants');
const { version } = require('../../../package.json');

const OPTIONS = {
  socket: { type: 'string' },
  control: { type: 'string' },
  names: { type: 'string' },
  port: { type: 'string' },
  'allow-write': { type: 'boolean' },
  interval: { type: 'string' },
  history: { type: 'string' },
  timeout: { type: 'string' },
  json: { type: 'boolean' },
  verbose: { type: 'boolean' },
};

function settings({ values, positionals }) {
  const names = [...positionals, ...(values.names === undefined ? [] : namesFromFile(values.names))];
  if (names.length === 0 && values.control === undefined) {
    throw new UsageError('ui takes NAME..., --names FILE, or --control PATH to show every variable of a simulator');
  }
  return {
    socket: values.socket ?? DEFAULT_SOCKET,
    control: values.control,
    names: [...new Set(names)],
    port: wholeNumber(values, 'port', { min: 0, max: 65535, fallback: 0 }),
    allowWrite: values['allow-write'] === true,
    interval: wholeNumber(values, 'interval', { min: 10, max: 3600000, fallback: 100 }),
    historyLength: wholeNumber(values, 'history', { min: 10, max: 100000, fallback: 1000 }),
    timeout: wholeNumber(values, 'timeout', { min: 1, max: 3600000, fallback: 5000 }),
    json: values.json === true,
    verbose: values.verbose === true,
  };
}

async function ui(parsed, { stopper, output }) {
  // Required when run, as the server's modules below, so that every other
  // command starts without them.
  const { listNamesAt } = require('../../control/list');
  const options = settings(parsed);
  const names = options.names.length > 0 ? options.names : await listNamesAt(options.control);
  if (names.length === 0) throw new UsageError('the simulator holds no variables to show');
  const tarvex = loadPackage(options);
  const { Hub } = require('../../ui/hub');
  const { UiServer } = require('../../ui/server');
  const { newToken } = require('../../ui/security');
  const client = new tarvex.TarvexClient({ path: options.socket, timeout: options.timeout, reconnect: RECONNECT });
  const hub = new Hub(client, names, options);
  const server = new UiServer(hub, { ...options, token: newToken(), version });
  const stop = () => stopper.abort();
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
  try {
    await server.listen(options.port);
    output.line(server.url);
    tell('note', `showing ${names.length} variables of ${options.socket}; writes are ${options.allowWrite ? 'on' : 'off'}`, options);
    await Promise.race([connect(client, stopper.signal), whenStopped(stopper.signal)]);
    if (!stopper.signal.aborted) hub.start();
    await whenStopped(stopper.signal);
  } finally {
    await hub.stop();
    await server.close();
    await stopClient(client);
  }
  return EXIT.ok;
}

module.exports = {
  name: 'ui',
  usage: {
    synopsis: 'tarvex ui [NAME...] [--port N] [--allow-write] [--names FILE] [--control PATH]',
    summary: 'the variables live in a browser page; prints its URL first',
  },
  arity: { min: 0, max: Infinity, shape: '[NAME...]' },
  options: OPTIONS,
  async run(parsed, context) {
    try {
      return await ui(parsed, context);
    } catch (error) {
      if (error.code !== 'EADDRINUSE') throw error;
      process.stderr.write(`tarvex: port ${error.port} is taken; choose another with --port, or --port 0 for any free one\n`);
      return EXIT.driver;
    }
  },
};
