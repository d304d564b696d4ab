#!/usr/bin/env node
'use strict';
// tarvex: look at and change the tarvex driver's variables from a shell.
const path = require('path');
const { parseArgs, debuglog, inspect } = require('util');
const { setTimeout: delay } = require('timers/promises');
const { diagnoseOpen, pathReason } = require('../lib/cli/diagnose');
const { statusWords } = require('../lib/cli/statuses');
const { EXIT, DEFAULT_SOCKET, STOP_GRACE_MS, READ_BUFFER_BYTES } = require('../lib/constants');
const { version } = require('../package.json');

// The addon is loaded only by the commands that talk to the driver, so that
// --help, --version, usage errors and doctor work without its library.
const LOAD_CODES = new Set(['TARVEX_LIBRARY_NOT_LOADED', 'TARVEX_ADDON_NOT_LOADED', 'TARVEX_NO_BUILD']);
const DEFAULT_TIMEOUT_MS = 5000;
const MAX_TIMEOUT_MS = 3600000;
const debug = debuglog('tarvex');
const BACKOFF_FIRST_MS = 100;
const BACKOFF_MAX_MS = 5000;
const OPEN_FAILED = "Couldn't open connection to tarvex";
// No connection (exit code 3): a socket path refused before any call, and TarvexClient's codes.
const CONNECTION_ERRORS = new Set([OPEN_FAILED]);
const CONNECTION_CODES = new Set(['ERR_TARVEX_OPEN', 'ERR_TARVEX_LOST', 'ERR_TARVEX_TIMEOUT', 'ERR_TARVEX_NOT_CONNECTED']);
const DOCS = path.join(__dirname, '..', 'docs');

const USAGE = `Usage:
  tarvex read NAME...                  print each variable's value
  tarvex write NAME VALUE              set a variable
  tarvex watch NAME... [--interval MS] print a line each time a value changes, until interrupted
  tarvex doctor                        check the platform, the addon, the library, the socket and the driver
  tarvex record [NAME...] [--out FILE] [--names FILE] [--control PATH] [--max-bytes N] [--duration MS]
                                       write every change into a recording (docs/recording.md), until interrupted
  tarvex ui [NAME...] [--port N] [--allow-write] [--names FILE] [--control PATH]
                                       the variables live in a browser page; prints its URL first

Options:
  --socket PATH    the driver's socket (default ${DEFAULT_SOCKET})
  --json           machine-readable output (errors too, on stderr)
  --interval MS    how often watch polls (default 500)
  --timeout MS     how long read, write and doctor wait for the driver (default ${DEFAULT_TIMEOUT_MS})
  --verbose        on a failure to load, the whole cause (also NODE_DEBUG=tarvex)
  -h, --help       this text
  --version        the package's version

A name or value that starts with "-" goes after "--" (tarvex write -- -x -y);
one that looks like a negative number needs no "--" (tarvex write temp -5).

Exit codes: 0 success, 1 the driver refused a request, 2 usage error, 3 no connection,
4 the addon or its library cannot be loaded, 5 the driver did not answer within --timeout.

Manual: ${path.join(DOCS, 'cli.md')}; when it does not work: ${path.join(DOCS, 'device.md')}
`;
const USAGE_HINT = 'try tarvex --help';

const OPTIONS = {
  socket: { type: 'string' },
  json: { type: 'boolean' },
  interval: { type: 'string' },
  timeout: { type: 'string' },
  verbose: { type: 'boolean' },
  help: { type: 'boolean', short: 'h' },
  version: { type: 'boolean' },
};
const ARITY = new Map([
  ['read', { min: 1, max: Infinity, shape: 'NAME...' }],
  ['write', { min: 2, max: 2, shape: 'NAME VALUE' }],
  ['watch', { min: 1, max: Infinity, shape: 'NAME...' }],
  ['doctor', { min: 0, max: 0, shape: 'no names' }],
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
  const values = {
    socket: undefined,
    json: false,
    interval: '500',
    timeout: String(DEFAULT_TIMEOUT_MS),
    verbose: false,
    help: false,
    version: false,
  };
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
  const timeout = Number(options.timeout);
  if (!/^\d+$/.test(options.timeout) || timeout < 1 || timeout > MAX_TIMEOUT_MS) {
    throw new UsageError(`--timeout wants a whole number of milliseconds from 1 to ${MAX_TIMEOUT_MS}: ${options.timeout}`);
  }
  return { ...options, interval, timeout };
}

// Output that may vanish: a closed stdout (a pipe into `head`) ends the
// command quietly, any other failure to write it with exit code 1; stderr
// errors are ignored, having nowhere to go. A stdout that is a file or a
// device may throw from write() itself (Node 18) rather than emit 'error'.
function makeOutput(stopper) {
  const output = { closed: false, failed: false };
  const fail = (error) => {
    if (output.closed) return;
    output.closed = true;
    if (error.code !== 'EPIPE') {
      say(`cannot write the output: ${error.message}`);
      output.failed = true;
      process.exitCode = EXIT.driver;
    }
    stopper.abort();
  };
  process.stdout.on('error', fail);
  process.stderr.on('error', () => {});
  output.write = (text) => {
    if (output.closed) return;
    try {
      process.stdout.write(text);
    } catch (error) {
      fail(error);
    }
  };
  output.line = (text) => output.write(`${text}\n`);
  return output;
}

const say = (text) => process.stderr.write(`tarvex: ${text}\n`);
function exitCodeOf(error) {
  if (LOAD_CODES.has(error.code)) return EXIT.load;
  if (error.code === 'ERR_TARVEX_TIMEOUT') return EXIT.timeout;
  return CONNECTION_ERRORS.has(error.message) || CONNECTION_CODES.has(error.code) ? EXIT.connection : EXIT.driver;
}

// The addon's message and what it can add: for a failed open the reason
// found beside it, for a refusal the library's status in words.
async function explain(error, options) {
  if (error.code === 'ERR_TARVEX_TIMEOUT') return `the driver did not answer within ${options.timeout} ms`;
  if (error.code === 'ERR_TARVEX_FAILED' && Number.isInteger(error.status)) {
    return `${error.message}: ${statusWords(error.status)}`;
  }
  if (error.code === 'ERR_TARVEX_OPEN' && error.cause?.reason) return `${OPEN_FAILED}: ${error.cause.reason}`;
  if (error.message !== OPEN_FAILED) return error.message;
  return `${error.message}: ${error.reason ?? (await diagnoseOpen(options.socket ?? DEFAULT_SOCKET))}`;
}

// One error on stderr: a `tarvex:` line, or with --json one JSON object.
async function report(error, options) {
  sayError(await explain(error, options), error, options);
}

function sayError(text, error, options) {
  if (!options.json) {
    say(text);
    return;
  }
  const fields = { error: text, code: error.code ?? null };
  if (Number.isInteger(error.status)) fields.status = error.status;
  process.stderr.write(`${JSON.stringify(fields)}\n`);
}

// A warning or a note on stderr; with --json a JSON object as an error is,
// so that every line a --json run prints is JSON.
function tell(kind, text, options) {
  if (options.json) process.stderr.write(`${JSON.stringify({ [kind]: text })}\n`);
  else say(kind === 'warning' ? `warning: ${text}` : text);
}

// The package, or for a failure to load it its message (already a few lines
// that start with "tarvex:") and exit code 4. The whole cause is for
// --verbose and NODE_DEBUG=tarvex; a stack trace would bury the fix.
function loadPackage(options) {
  try {
    return require('..');
  } catch (error) {
    if (!LOAD_CODES.has(error.code)) throw error;
    if (options.json) {
      process.stderr.write(`${JSON.stringify({ error: error.message.replace(/^tarvex: /, ''), code: error.code, cause: error.cause?.message ?? null })}\n`);
    } else {
      process.stderr.write(`${error.message.startsWith('tarvex: ') ? '' : 'tarvex: '}${error.message}\n`);
    }
    if (options.verbose) process.stderr.write(`${inspect(error)}\n`);
    else debug('%s', inspect(error));
    throw Object.assign(new Error(error.message), { reported: true, code: error.code });
  }
}

// Names and values stay in the order given, and any name is a key, even
// "__proto__".
const jsonObject = (entries) => `{${entries.map(([k, v]) => `${JSON.stringify(k)}:${JSON.stringify(v)}`).join(',')}}`;

async function read(client, options, output) {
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

// Resolves when the stopper fires (at once if it has).
function whenStopped(signal) {
  if (signal.aborted) return Promise.resolve();
  return new Promise((resolve) => signal.addEventListener('abort', resolve, { once: true }));
}

// client.watch() until stopped. TarvexClient keeps the connection, reopening
// it with its back-off, and the watch says each change and each name the
// driver starts refusing once; what this adds is saying once that the driver
// is not there yet, that the connection was lost, and that it is back.
async function watch(tarvex, options, output, signal) {
  const path = options.socket ?? DEFAULT_SOCKET;
  const reason = pathReason(path);
  if (reason) throw Object.assign(new Error(OPEN_FAILED), { reason }); // waiting cannot help
  const client = new tarvex.TarvexClient({ path, timeout: options.timeout, reconnect: { minDelay: BACKOFF_FIRST_MS, maxDelay: BACKOFF_MAX_MS } });
  reportConnection(client, options);
  try {
    // Connected first, so that the first round reads at once, not an interval later.
    await Promise.race([connect(client, signal), whenStopped(signal)]);
    if (signal.aborted) return EXIT.ok;
    for await (const item of client.watch(options.names, { interval: options.interval, errors: true, signal })) {
      if (item.error) {
        sayError(item.error.message, item.error, options);
        continue;
      }
      const time = new Date().toISOString();
      const entries = [['time', time], ['name', item.name], ['value', item.value]];
      output.line(options.json ? jsonObject(entries) : `${time} ${item.name} ${item.value}`);
    }
  } finally {
    // A call stuck in a hung driver holds stop() up to the client's timeout;
    // the command does not wait for it, and main() exits the process.
    await Promise.race([client.stop(), delay(STOP_GRACE_MS)]);
  }
  return EXIT.ok;
}

// Resolves once connected. start() tries again with the back-off for as long
// as the client lives, so a rejection other than its stop is a real failure.
async function connect(client, signal) {
  try {
    await client.start();
  } catch (error) {
    if (!signal.aborted) throw error;
  }
}

// One line on stderr when the driver is first missing (with the reason), when
// the connection is lost, and when it is back.
function reportConnection(client, options) {
  let state = 'starting';
  let said = Promise.resolve();
  client.on('reconnecting', ({ error }) => {
    if (state !== 'starting') return;
    state = 'waiting';
    said = explain(error ?? new Error(OPEN_FAILED), options).then((text) => tell('note', `${text}; waiting for the driver`, options));
  });
  client.on('lost', (error) => {
    state = 'lost';
    sayError(error.message, error, options);
  });
  client.on('connect', async () => {
    const was = state;
    state = 'connected';
    await said; // the reason for the wait comes first
    if (was === 'waiting') tell('note', 'connected', options);
    if (was === 'lost') tell('note', 'connected again', options);
  });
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

// Commands with options of their own, each in a module of its own.
const OWN_COMMANDS = { record: '../lib/cli/record', ui: '../lib/cli/ui' };

function ownCommand(argv) {
  const { tokens } = parseArgs({ args: argv, options: OPTIONS, strict: false, allowPositionals: true, tokens: true });
  const first = tokens.find((token) => token.kind === 'positional');
  if (!first || !Object.hasOwn(OWN_COMMANDS, first.value)) return null;
  const asked = (name) => tokens.some((token) => token.kind === 'option' && token.name === name);
  return { module: OWN_COMMANDS[first.value], args: argv.filter((_, i) => i !== first.index), help: asked('help'), version: asked('version') };
}

async function runOwn(own, stopper, output) {
  if (own.help || own.version) {
    output.write(own.help ? USAGE : `${version}\n`);
    return EXIT.ok;
  }
  const cli = { EXIT, DEFAULT_SOCKET, version, stopper, output, loadPackage, tell, connect, whenStopped };
  cli.stopClient = (client) => Promise.race([client.stop(), delay(STOP_GRACE_MS)]);
  try {
    return await require(own.module).run(own.args, cli);
  } catch (error) {
    if (!error.reported) await report(error, { json: false, timeout: DEFAULT_TIMEOUT_MS });
    return exitCodeOf(error);
  }
}

async function main(argv, stopper, output) {
  const own = ownCommand(argv);
  if (own) return runOwn(own, stopper, output);
  const parsed = usage(argv);
  if (parsed.text) output.write(parsed.text);
  if (parsed.error) process.stderr.write(parsed.error);
  if (parsed.exit !== undefined) return parsed.exit;
  const { options } = parsed;

  if (options.command === 'watch') {
    // Without these a signal would kill it mid-line; with them it stops at once.
    process.on('SIGINT', () => stopper.abort());
    process.on('SIGTERM', () => stopper.abort());
  }

  try {
    if (options.command === 'doctor') return await require('../lib/cli/doctor').doctor(options, output, { onStuck: () => stopper.abort() });
    const tarvex = loadPackage(options);
    if (options.command === 'watch') return await watch(tarvex, options, output, stopper.signal);
    return await once(tarvex, options, output, stopper);
  } catch (error) {
    if (!error.reported) await report(error, options);
    return exitCodeOf(error);
  }
}

// read and write: one connection, each call bounded by --timeout. A call
// stuck in the library is abandoned: the command ends without waiting for it.
async function once(tarvex, options, output, stopper) {
  const client = new tarvex.TarvexClient({ path: options.socket ?? DEFAULT_SOCKET, timeout: options.timeout, reconnect: false });
  let code;
  try {
    await client.start();
    code = await { read, write }[options.command](client, options, output);
    return code;
  } catch (error) {
    code = exitCodeOf(error);
    throw error;
  } finally {
    if (code === EXIT.timeout) stopper.abort();
    else await Promise.race([client.stop(), delay(STOP_GRACE_MS)]);
  }
}

const stopper = new AbortController();
const output = makeOutput(stopper);
main(process.argv.slice(2), stopper, output).then((code) => {
  if (!output.failed) process.exitCode = code;
  // What is left is at most a library call stuck in a hung driver.
  if (stopper.signal.aborted) process.exit();
});
