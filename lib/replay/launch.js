'use strict';
// `tarvexd --replay FILE [--speed X | --as-fast-as-read]`: the launcher starts
// the daemon with a control socket (a private one unless --control is given)
// and plays the recording into it, through the same code as sim.replay().
const fs = require('fs');
const os = require('os');
const path = require('path');
const { readRecording } = require('../recording');
const { replaySettings } = require('./options');
const { replayRecording } = require('./index');
const { untilListening } = require('../listening');

const START_TIMEOUT_MS = 30000;

class ReplayUsageError extends Error {}

// Takes the launcher's own options out of argv; null when --replay is not given.
function takeOptions(argv) {
  const rest = [];
  const own = {};
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const [flag, inline] = arg.startsWith('--') && arg.includes('=') ? [arg.slice(0, arg.indexOf('=')), arg.slice(arg.indexOf('=') + 1)] : [arg, undefined];
    if (flag === '--as-fast-as-read') own.asFastAsRead = true;
    else if (flag === '--replay' || flag === '--speed') {
      const value = inline ?? argv[++i];
      if (value === undefined) throw new ReplayUsageError(`${flag} needs a value`);
      own[flag.slice(2)] = value;
    } else rest.push(arg);
  }
  if (own.replay === undefined) {
    if (own.speed !== undefined || own.asFastAsRead) throw new ReplayUsageError('--speed and --as-fast-as-read go with --replay FILE');
    return null;
  }
  return { own, rest };
}

function controlOf(args) {
  for (let i = 0; i < args.length; i++) {
    if (args[i] === '--control') return args[i + 1];
    if (args[i].startsWith('--control=')) return args[i].slice('--control='.length);
  }
  return null;
}

// What the launcher needs for a replay, or null; throws ReplayUsageError.
function replayRequest(argv) {
  const taken = takeOptions(argv);
  if (taken === null) return null;
  const { own, rest } = taken;
  const speed = own.speed === undefined ? undefined : Number(own.speed);
  let settings;
  let recording;
  try {
    settings = replaySettings({ speed, asFastAsRead: own.asFastAsRead === true }, '--replay');
    recording = readRecording(own.replay);
  } catch (error) {
    if (error.code === 'ENOENT' || error.code === 'EACCES' || error.code === 'EISDIR') throw new ReplayUsageError(`cannot read the recording: ${error.message}`);
    throw new ReplayUsageError(error.message.replace('--replay: speed or asFastAsRead', '--speed or --as-fast-as-read').replace(/^--replay: speed /, '--speed '));
  }
  let control = controlOf(rest);
  let privateDir = null;
  const daemonArgs = [...rest];
  if (control === null) {
    privateDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvexd-replay-'));
    control = path.join(privateDir, 'control.uds');
    daemonArgs.push('--control', control);
  }
  return new ReplayRun(own.replay, recording, settings, control, privateDir, daemonArgs);
}

class ReplayRun {
  constructor(file, recording, settings, control, privateDir, daemonArgs) {
    Object.assign(this, { file, recording, settings, control, privateDir, daemonArgs });
    this.failed = false;
  }

  // Once the daemon listens, plays the recording; a failure stops the daemon.
  async run(child) {
    const say = (text) => process.stderr.write(`tarvexd: ${text}\n`);
    child.stdout.on('data', (text) => process.stdout.write(text));
    try {
      await untilListening(child, { name: 'tarvexd', ms: START_TIMEOUT_MS });
    } catch {
      return; // the daemon said why, and its exit is the launcher's
    }
    const pace = this.settings.asFastAsRead ? 'as fast as it is read' : `at ${this.settings.speed}x`;
    say(`replaying ${this.file}: ${this.recording.entries.length} changes, ${pace}`);
    try {
      const { changes } = await replayRecording(this.control, this.recording, this.settings).done;
      say(`replay done: ${changes} changes; the variables keep their last values`);
    } catch (error) {
      say(error.message);
      this.failed = true;
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    }
  }

  cleanup() {
    if (this.privateDir !== null) fs.rmSync(this.privateDir, { recursive: true, force: true });
  }
}

module.exports = { replayRequest, ReplayUsageError };
