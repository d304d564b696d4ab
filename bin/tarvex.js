#!/usr/bin/env node
'use strict';
// tarvex: look at and change the tarvex driver's variables from a shell.
const { parseArgs } = require('util');
const { TarvexInterface } = require('..');
const { version } = require('../package.json');

const EXIT = { ok: 0, driver: 1, usage: 2, connection: 3 };
const BACKOFF_FIRST_MS = 100;
const BACKOFF_MAX_MS = 5000;
const CONNECTION_ERRORS = new Set([
  "Couldn't open connection to tarvex",
  'Lost connection to tarvex',
  "Tried to read but tarvex driver isn't connected",
  "Tried to write but tarvex driver isn't connected",
]);

const USAGE = `Usage:
  tarvex read NAME...                  print each variable's value
  tarvex write NAME VALUE              set a variable
  tarvex watch NAME... [--interval MS] print a line each time a value changes, until interrupted

Options:
  --socket PATH    the driver's socket (default /tmp/IPC_NS_Socket.uds)
  --json           machine-readable output
  --interval MS    how often watch polls (default 500)
  --help, --version

Exit codes: 0 success, 1 the driver refused a request, 2 usage error, 3 no connection.
`;

class UsageError extends Error {}

function parse(argv) {
  let parsed;
  try {
    parsed = parseArgs({
      args: argv,
      allowPositionals: true,
      options: {
        socket: { type: 'string' },
        json: { type: 'boolean', default: false },
        interval: { type: 'string', default: '500' },
        help: { type: 'boolean', default: false },
        version: { type: 'boolean', default: false },
      },
    });
  } catch (error) {
    throw new UsageError(error.message);
  }
  const { values, positionals } = parsed;
  const [command, ...names] = positionals;
  const interval = Number(values.interval);
  if (!Number.isInteger(interval) || interval < 10 || interval > 3600000) {
    throw new UsageError(`--interval wants a whole number of milliseconds from 10 to 3600000: ${values.interval}`);
  }
  return { ...values, interval, command, names };
}

function checkArity({ command, names }) {
  const arity = { read: [1, Infinity], write: [2, 2], watch: [1, Infinity] }[command];
  if (!arity) throw new UsageError(command ? `unknown command: ${command}` : 'no command given');
  if (names.length < arity[0] || names.length > arity[1]) {
    throw new UsageError(`${command} takes ${command === 'write' ? 'NAME VALUE' : 'NAME...'}`);
  }
}

const exitCodeOf = (error) => (CONNECTION_ERRORS.has(error.message) ? EXIT.connection : EXIT.driver);
const fail = (error) => process.stderr.write(`tarvex: ${error.message}\n`);

function connect(options) {
  const driver = new TarvexInterface();
  if (options.socket === undefined) driver.start();
  else driver.start(options.socket);
  return driver;
}

function read(driver, options) {
  const values = {};
  let code = EXIT.ok;
  for (const name of options.names) {
    try {
      values[name] = driver.read(name);
      if (!options.json) console.log(values[name]);
    } catch (error) {
      fail(error);
      code = Math.max(code, exitCodeOf(error));
      if (code === EXIT.connection) break;
    }
  }
  if (options.json) console.log(JSON.stringify(values));
  return code;
}

function write(driver, options) {
  const [name, value] = options.names;
  driver.write(name, value);
  if (options.json) console.log(JSON.stringify({ [name]: value }));
  return EXIT.ok;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls until SIGINT or SIGTERM. A lost driver is reported once; start() is
// retried with a back-off bounded by BACKOFF_MAX_MS until it is back.
async function watch(driver, options) {
  let stopping = false;
  const stop = () => {
    stopping = true;
  };
  process.once('SIGINT', stop);
  process.once('SIGTERM', stop);
  const last = new Map();
  const failures = new Map();
  let backoff = BACKOFF_FIRST_MS;
  while (!stopping) {
    if (!driver.isConnected()) {
      try {
        options.socket === undefined ? driver.start() : driver.start(options.socket);
        process.stderr.write('tarvex: connected again\n');
        backoff = BACKOFF_FIRST_MS;
        failures.clear();
      } catch {
        await sleep(backoff);
        backoff = Math.min(backoff * 2, BACKOFF_MAX_MS);
        continue;
      }
    }
    for (const name of options.names) {
      try {
        const value = driver.read(name);
        failures.delete(name);
        if (last.get(name) !== value) {
          last.set(name, value);
          const time = new Date().toISOString();
          console.log(options.json ? JSON.stringify({ time, name, value }) : `${time} ${name} ${value}`);
        }
      } catch (error) {
        if (failures.get(name) !== error.message) fail(error); // each failure once, not every poll
        failures.set(name, error.message);
        if (!driver.isConnected()) break;
      }
    }
    if (driver.isConnected()) await sleep(options.interval);
  }
  return EXIT.ok;
}

async function main(argv) {
  let options;
  try {
    options = parse(argv);
    if (options.help) {
      process.stdout.write(USAGE);
      return EXIT.ok;
    }
    if (options.version) {
      console.log(version);
      return EXIT.ok;
    }
    checkArity(options);
  } catch (error) {
    if (!(error instanceof UsageError)) throw error;
    process.stderr.write(`tarvex: ${error.message}\n${USAGE}`);
    return EXIT.usage;
  }
  let driver;
  try {
    driver = connect(options);
  } catch (error) {
    fail(error);
    return exitCodeOf(error);
  }
  try {
    return await { read, write, watch }[options.command](driver, options);
  } catch (error) {
    fail(error);
    return exitCodeOf(error);
  } finally {
    driver.stop();
  }
}

main(process.argv.slice(2)).then((code) => {
  process.exitCode = code;
});
