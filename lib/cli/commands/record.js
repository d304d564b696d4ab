'use strict';
// tarvex record: every change of the named variables, with its time, into a
// recording (docs/recording.md), until a signal, --duration or --max-bytes.
const { UsageError } = require('../usage_error');
const { wholeNumber, namesFromFile } = require('../command_options');
const { loadPackage } = require('../load_package');
const { RECONNECT, connect, whenStopped, stopClient } = require('../connection');
const { tell } = require('../say');
const { EXIT, DEFAULT_SOCKET, MAX_TIMER_MS: MAX_MS } = require('../../constants');
const { version } = require('../../../package.json');

const OPTIONS = {
  socket: { type: 'string' },
  control: { type: 'string' },
  out: { type: 'string' },
  names: { type: 'string' },
  'max-bytes': { type: 'string' },
  duration: { type: 'string' },
  interval: { type: 'string' },
  timeout: { type: 'string' },
  json: { type: 'boolean' },
  verbose: { type: 'boolean' },
};
const GENERIC_STATUS = -1;

function settings({ values, positionals }) {
  const names = [...positionals, ...(values.names === undefined ? [] : namesFromFile(values.names))];
  if (names.length === 0 && values.control === undefined) {
    throw new UsageError('record takes NAME..., --names FILE, or --control PATH to record every variable of a simulator');
  }
  return {
    socket: values.socket ?? DEFAULT_SOCKET,
    control: values.control,
    out: values.out ?? null,
    names: [...new Set(names)],
    maxBytes: wholeNumber(values, 'max-bytes', { min: 1, max: Number.MAX_SAFE_INTEGER, fallback: Infinity }),
    duration: wholeNumber(values, 'duration', { min: 1, max: MAX_MS, fallback: null }),
    interval: wholeNumber(values, 'interval', { min: 10, max: 3600000, fallback: 100 }),
    timeout: wholeNumber(values, 'timeout', { min: 1, max: 3600000, fallback: 5000 }),
    json: values.json === true,
    verbose: values.verbose === true,
  };
}

// Stops the recording at the first of: a signal, the duration, the size bound.
function stopConditions(options, stopper) {
  const onSignal = () => stopper.abort();
  process.on('SIGINT', onSignal);
  process.on('SIGTERM', onSignal);
  const timer = options.duration === null ? null : setTimeout(() => {
    tell('note', `stopped after --duration ${options.duration} ms`, options);
    stopper.abort();
  }, options.duration);
  return () => clearTimeout(timer);
}

async function record(parsed, { stopper }) {
  // Required when run, so that every other command starts without them.
  const { RecordingWriter, header, change, failure } = require('../../recording');
  const { listNamesAt } = require('../../control/list');
  const options = settings(parsed);
  const names = options.names.length > 0 ? options.names : await listNamesAt(options.control);
  if (names.length === 0) throw new UsageError('the simulator holds no variables to record');
  const clearStops = stopConditions(options, stopper);
  const tarvex = loadPackage(options);
  const client = new tarvex.TarvexClient({ path: options.socket, timeout: options.timeout, reconnect: RECONNECT });
  let writer = null;
  let changes = 0;
  try {
    // The file first: one that exists is refused before any wait for the driver.
    const started = new Date();
    const origin = performance.now();
    writer = new RecordingWriter({
      file: options.out,
      maxBytes: options.maxBytes,
      header: header({ socket: options.socket, names, interval: options.interval, version, started }),
    });
    await Promise.race([connect(client, stopper.signal), whenStopped(stopper.signal)]);
    if (stopper.signal.aborted) return EXIT.ok;
    const since = () => Math.round((performance.now() - origin) * 10) / 10;
    for await (const item of client.watch(names, { interval: options.interval, errors: true, signal: stopper.signal })) {
      const entry = item.error ? failure(since(), item.name, item.error.status ?? GENERIC_STATUS) : change(since(), item.name, item.value);
      if (!writer.write(entry)) {
        tell('note', `stopped at --max-bytes ${options.maxBytes}`, options);
        break;
      }
      changes++;
    }
  } finally {
    clearStops();
    if (writer) {
      writer.close();
      tell('note', `recorded ${changes} changes of ${names.length} names (${writer.bytes} bytes)`, options);
    }
    await stopClient(client);
  }
  return EXIT.ok;
}

module.exports = {
  name: 'record',
  usage: {
    synopsis: 'tarvex record [NAME...] [--out FILE] [--names FILE] [--control PATH] [--max-bytes N] [--duration MS]',
    summary: 'write every change into a recording (docs/recording.md), until interrupted',
  },
  arity: { min: 0, max: Infinity, shape: '[NAME...]' },
  options: OPTIONS,
  run: record,
};
