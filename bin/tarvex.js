#!/usr/bin/env node
'use strict';
// tarvex: look at and change the tarvex driver's variables from a shell.
// This file reads the global options and hands the rest to one of the
// commands that lib/cli/commands/index.js lists.
const { parseArgs } = require('util');
const commands = require('../lib/cli/commands');
const { GLOBAL_OPTIONS, PARSE_TABLE, defaults, MAX_TIMEOUT_MS, DEFAULT_TIMEOUT_MS } = require('../lib/cli/global_options');
const { parseCommand } = require('../lib/cli/command_options');
const { UsageError, usageErrorText } = require('../lib/cli/usage_error');
const { helpText } = require('../lib/cli/help');
const { makeOutput } = require('../lib/cli/output');
const { report } = require('../lib/cli/report');
const { exitCodeOf } = require('../lib/cli/exit_code');
const { EXIT } = require('../lib/constants');
const { version } = require('../package.json');

const NEGATIVE_NUMBER = /^-(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i;
const PLACEHOLDER = '0'; // stands in for a negative number, so that parseArgs sees no option
// A command with options of its own reports a failure as text, even with its --json.
const TEXT_REPORT = { json: false, timeout: DEFAULT_TIMEOUT_MS };

// parseArgs reads "-5" as a cluster of short options; a negative number is
// hidden from it and put back by index, as a positional or an option's value.
function parse(argv) {
  const { tokens } = parseArgs({
    args: argv.map((arg) => (NEGATIVE_NUMBER.test(arg) ? PLACEHOLDER : arg)),
    options: PARSE_TABLE,
    strict: false,
    allowPositionals: true,
    tokens: true,
  });
  const values = defaults();
  const positionals = [];
  for (const token of tokens) {
    if (token.kind === 'positional') positionals.push(argv[token.index]);
    if (token.kind === 'option') values[token.name] = optionValue(token, argv);
  }
  const [command, ...names] = positionals;
  return { ...values, command, names };
}

function optionValue(token, argv) {
  const spec = Object.hasOwn(PARSE_TABLE, token.name) ? PARSE_TABLE[token.name] : undefined;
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

const commandNamed = (name) => commands.find((command) => command.name === name);

function checkArity(command, names) {
  const { min, max, shape } = command.arity;
  if (names.length < min || names.length > max) throw new UsageError(`${command.name} takes ${shape}`);
}

// The global options checked, for a command that takes them.
function check(options) {
  const command = commandNamed(options.command);
  if (!command || command.options !== GLOBAL_OPTIONS) {
    throw new UsageError(options.command === undefined ? 'no command given' : `unknown command: ${options.command}`);
  }
  checkArity(command, options.names);
  if (options.socket === '') throw new UsageError('--socket needs a path');
  const interval = Number(options.interval);
  if (!/^\d+$/.test(options.interval) || interval < 10 || interval > 3600000) {
    throw new UsageError(`--interval wants a whole number of milliseconds from 10 to 3600000: ${options.interval}`);
  }
  const timeout = Number(options.timeout);
  if (!/^\d+$/.test(options.timeout) || timeout < 1 || timeout > MAX_TIMEOUT_MS) {
    throw new UsageError(`--timeout wants a whole number of milliseconds from 1 to ${MAX_TIMEOUT_MS}: ${options.timeout}`);
  }
  const checked = { ...options, interval, timeout };
  return { command, options: checked, reportAs: checked };
}

// A command with options of its own, when it is the first positional: it
// gets the arguments but its name, parsed strictly against its table;
// --help and --version anywhere still win.
function ownCommand(argv) {
  const { tokens } = parseArgs({ args: argv, options: PARSE_TABLE, strict: false, allowPositionals: true, tokens: true });
  const first = tokens.find((token) => token.kind === 'positional');
  const command = first && commandNamed(first.value);
  if (!command || command.options === GLOBAL_OPTIONS) return null;
  const asked = (name) => tokens.some((token) => token.kind === 'option' && token.name === name);
  if (asked('help')) return { text: helpText(commands) };
  if (asked('version')) return { text: `${version}\n` };
  const parsed = parseCommand(argv.filter((_, i) => i !== first.index), command.options);
  checkArity(command, parsed.positionals);
  return { command, options: parsed, reportAs: TEXT_REPORT };
}

// What to do: a text to print, or a command to run with its options.
function choose(argv) {
  const own = ownCommand(argv);
  if (own) return own;
  const options = parse(argv);
  if (options.help) return { text: helpText(commands) };
  if (options.version) return { text: `${version}\n` };
  return check(options);
}

function usageFailure(error) {
  if (!(error instanceof UsageError)) throw error;
  process.stderr.write(usageErrorText(error));
  return EXIT.usage;
}

async function main(argv, stopper, output) {
  let chosen;
  try {
    chosen = choose(argv);
  } catch (error) {
    return usageFailure(error);
  }
  if (chosen.text !== undefined) {
    output.write(chosen.text);
    return EXIT.ok;
  }
  const { command, options, reportAs } = chosen;
  try {
    return await command.run(options, { stopper, output });
  } catch (error) {
    if (error instanceof UsageError) return usageFailure(error);
    if (!error.reported) await report(error, reportAs);
    return exitCodeOf(error);
  }
}

const stopper = new AbortController();
const output = makeOutput(stopper);
main(process.argv.slice(2), stopper, output).then((code) => {
  if (!output.failed) process.exitCode = code;
  // What is left is at most a library call stuck in a hung driver.
  if (stopper.signal.aborted) process.exit();
});
