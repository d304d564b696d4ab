#!/usr/bin/env node
'use strict';
// tarvex: look at and change the tarvex driver's variables from a shell.
const { parseArgs } = require('util');
const { setTimeout: delay } = require('timers/promises');
const { TarvexInterface } = require('..');
const { diagnoseOpen, pathReason } = require('./diagnose');
const { version } = require('../package.json');

const EXIT = { ok: 0, driver: 1, usage: 2, connection: 3 };
const DEFAULT_SOCKET = '/tmp/IPC_NS_Socket.uds';
const BACKOFF_FIRST_MS = 100;
const BACKOFF_MAX_MS = 5000;
const READ_BUFFER_BYTES = 50; // what a read can hold, its NUL included
const OPEN_FAILED = "Couldn't open connection to tarvex";
const CONNECTION_ERRORS = new Set([
  OPEN_FAILED,
  'Lost connection to tarvex',
  "Tried to read but tarvex driver isn't connected",
  "Tried to write but tarvex driver isn't connected",
]);

const USAGE = `Usage:
  tarvex read NAME...                  print each variable's value
  tarvex write NAME VALUE              set a variable
  tarvex watch NAME... [--interval MS] print a line each time a value changes, until interrupted

Options:
  --socket PATH    the driver's socket (default ${DEFAULT_SOCKET})
  --json           machine-readable output
  --interval MS    how often watch polls (default 500)
  -h, --help       this text
  --version        the package's version

A name or value that starts with "-" goes after "--" (tarvex write -- -x -y);
one that looks like a negative number needs no "--" (tarvex write temp -5).

Exit codes: 0 success, 1 the driver refused a request, 2 usage error, 3 no connection.
`;
const USAGE_HINT = 'try tarvex --help';

const OPTIONS = {
  socket: { type: 'string' },
  json: { type: 'boolean' },
  interval: { type: 'string' },
  help: { type: 'boolean', short: 'h' },
  version: { type: 'boolean' },
};
const ARITY = new Map([
  ['read', { min: 1, max: Infinity, shape: 'NAME...' }],
  ['write', { min: 2, max: 2, shape: 'NAME VALUE' }],
  ['watch', { min: 1, max: Infinity, shape: 'NAME...' }],
]);
const NEGATIVE_NUMBER = /^-(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i;
const PLACEHOLDER = '0'; // stands in for a negative number, so that parseArgs sees no option

class UsageError extends Error {}

// parseArgs reads "-5" as a cluster of short options; a negative number is
// hidden from it and put back by index, as a positional or an option's value.
function parse(argv) {
  const { tokens } = parseArgs({
    args: argv.map((arg) => (NEGATIVE_NUMBER.test(arg) ? PLACEHOLDER : arg)),
    options: OPTIONS,
    strict: false,
    allowPositionals: true,
    tokens: true,
  });
  const values = { socket: undefined, json: false, interval: '500', help: false, version: false };
  const positionals = [];
  for (const token of tokens) {
    if (token.kind === 'positional') positionals.push(argv[token.index]);
    if (token.kind === 'option') values[token.name] = optionValue(token, argv);
  }
  const [command, ...names] = positionals;
  return { ...values, command, names };
}

function optionValue(token, argv) {
  const spec = Object.hasOwn(OPTIONS, token.name) ? OPTIONS[token.name] : undefined;
  if (!spec) {
    throw new UsageError(`unknown option ${token.rawName} (a name or value that starts with "-" goes after "--")`);
  }
  if (spec.type === 'boolean') {
    if (token.value !== undefined) throw new UsageError(`${token.rawName} takes no value`);
    return true;
  }
  if (token.value === undefined) throw new UsageError(`${token.rawName} needs a value`);
  if (token.inlineValue) return token.value;
  const value = argv[token.index + 1];
  if (value.startsWith('-') && !NEGATIVE_NUMBER.test(value)) {
    throw new UsageError(`${token.rawName} needs a value (one that starts with "-" goes as ${token.rawName}=VALUE)`);
  }
  return value;
}

function check(options) {
  const arity = ARITY.get(options.command);
  if (!arity) {
    throw new UsageError(options.command === undefined ? 'no command given' : `unknown command: ${options.command}`);
  }
  if (options.names.length < arity.min || options.names.length > arity.max) {
    throw new UsageError(`${options.command} takes ${arity.shape}`);
  }
  if (options.socket === '') throw new UsageError('--socket needs a path');
  const interval = Number(options.interval);
  if (!/^\d+$/.test(options.interval) || interval < 10 || interval > 3600000) {
    throw new UsageError(`--interval wants a whole number of milliseconds from 10 to 3600000: ${options.interval}`);
  }
  return { ...options, interval };
}

// Output that may vanish: a closed stdout (a pipe into `head`) ends the
// command quietly, any other failure to write it with exit code 1; stderr
// errors are ignored, having nowhere to go.
function makeOutput(stopper) {
  const output = { closed: false, failed: false };
  process.stdout.on('error', (error) => {
    output.closed = true;
    if (error.code !== 'EPIPE') {
      say(`cannot write the output: ${error.message}`);
      output.failed = true;
      process.exitCode = EXIT.driver;
    }
    stopper.abort();
  });
  process.stderr.on('error', () => {});
  output.line = (text) => {
    if (!output.closed) process.stdout.write(`${text}\n`);
  };
  return output;
}

const say = (text) => process.stderr.write(`tarvex: ${text}\n`);
const exitCodeOf = (error) => (CONNECTION_ERRORS.has(error.message) ? EXIT.connection : EXIT.driver);

// The addon's message, and for a failed open the reason found beside it.
async function explain(error, options) {
  if (error.message !== OPEN_FAILED) return error.message;
  return `${error.message}: ${await diagnoseOpen(options.socket ?? DEFAULT_SOCKET)}`;
}

function open(driver, options) {
  if (options.socket === undefined) driver.start();
  else driver.start(options.socket);
}

// Names and values stay in the order given, and any name is a key, even
// "__proto__".
const jsonObject = (entries) => `{${entries.map(([k, v]) => `${JSON.stringify(k)}:${JSON.stringify(v)}`).join(',')}}`;

async function read(driver, options, output) {
  const entries = [];
  let code = EXIT.ok;
  for (const name of options.names) {
    try {
      const value = driver.read(name);
      entries.push([name, value]);
      if (!options.json) output.line(value);
    } catch (error) {
      say(await explain(error, options));
      code = Math.max(code, exitCodeOf(error));
      if (code === EXIT.connection) break;
    }
  }
  if (options.json) output.line(jsonObject(entries));
  return code;
}

async function write(driver, options, output) {
  const [name, value] = options.names;
  const bytes = Buffer.byteLength(value);
  if (bytes >= READ_BUFFER_BYTES) {
    const most = READ_BUFFER_BYTES - 1;
    say(`warning: the value is ${bytes} bytes; a read returns at most ${most}, so reading ${name} will fail`);
  }
  driver.write(name, value);
  if (options.json) output.line(jsonObject([[name, value]]));
  return EXIT.ok;
}

// Sleeps until `ms` have passed or the stopper fires, whichever is first.
async function sleep(ms, signal) {
  try {
    await delay(ms, undefined, { signal });
  } catch (error) {
    if (error.name !== 'AbortError') throw error;
  }
}

// Polls until stopped. A driver that is not there yet, or is lost, is
// reported once; start() is retried with a back-off bounded by BACKOFF_MAX_MS.
async function watch(driver, options, output, signal) {
  const last = new Map();
  const failures = new Map();
  let backoff = BACKOFF_FIRST_MS;
  let state = 'starting';
  while (!signal.aborted) {
    if (!driver.isConnected()) {
      try {
        open(driver, options);
      } catch (error) {
        if (pathReason(options.socket ?? DEFAULT_SOCKET)) throw error; // waiting cannot help
        if (state === 'starting') {
          say(`${await explain(error, options)}; waiting for the driver`);
          state = 'waiting';
        }
        await sleep(backoff, signal);
        backoff = Math.min(backoff * 2, BACKOFF_MAX_MS);
        continue;
      }
      if (state !== 'starting') say(state === 'lost' ? 'connected again' : 'connected');
      state = 'connected';
      backoff = BACKOFF_FIRST_MS;
      failures.clear();
    }
    if (!poll(driver, options, output, { last, failures, signal })) state = 'lost';
    if (driver.isConnected()) await sleep(options.interval, signal);
  }
  return EXIT.ok;
}

// One read of every name; prints the changes. False once the connection is lost.
function poll(driver, options, output, { last, failures, signal }) {
  for (const name of options.names) {
    if (signal.aborted) return true;
    try {
      const value = driver.read(name);
      failures.delete(name);
      if (last.get(name) === value) continue;
      last.set(name, value);
      const time = new Date().toISOString();
      const entries = [['time', time], ['name', name], ['value', value]];
      output.line(options.json ? jsonObject(entries) : `${time} ${name} ${value}`);
    } catch (error) {
      if (failures.get(name) !== error.message) say(error.message); // each failure once, not every poll
      failures.set(name, error.message);
      if (!driver.isConnected()) return false;
    }
  }
  return true;
}

function usage(argv) {
  try {
    const options = parse(argv);
    if (options.help) return { exit: EXIT.ok, text: USAGE };
    if (options.version) return { exit: EXIT.ok, text: `${version}\n` };
    return { options: check(options) };
  } catch (error) {
    if (!(error instanceof UsageError)) throw error;
    return { exit: EXIT.usage, error: `tarvex: ${error.message}\n${USAGE_HINT}\n` };
  }
}

async function main(argv, stopper, output) {
  const parsed = usage(argv);
  if (parsed.text) process.stdout.write(parsed.text);
  if (parsed.error) process.stderr.write(parsed.error);
  if (parsed.exit !== undefined) return parsed.exit;
  const { options } = parsed;

  if (options.command === 'watch') {
    // Without these a signal would kill it mid-line; with them it stops at once.
    process.on('SIGINT', () => stopper.abort());
    process.on('SIGTERM', () => stopper.abort());
  }

  const driver = new TarvexInterface();
  try {
    if (options.command !== 'watch') open(driver, options);
    const run = { read, write, watch }[options.command];
    return await run(driver, options, output, stopper.signal);
  } catch (error) {
    say(await explain(error, options));
    return exitCodeOf(error);
  } finally {
    driver.stop();
  }
}

const stopper = new AbortController();
const output = makeOutput(stopper);
main(process.argv.slice(2), stopper, output).then((code) => {
  if (!output.failed) process.exitCode = code;
});
