'use strict';
// tarvexd --replay: the launcher starts the daemon with a control socket of
// its own and plays the recording into it, so that a service on its main
// socket sees the recorded values in order; wrong options are usage errors.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const paths = require('./support/paths');
const { untilListening } = require('../../lib/listening');
const { writeRecording, watchingService } = require('./support/recordings');
const { until } = require('./support/wait');

const launcher = path.join(paths.root, 'bin', 'tarvexd.js');
// The launchers' temporary folder is this file's own: other files' replays
// run beside it and leave theirs in the system's for a while.
const launchersTmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-launch-tmp-'));
process.once('exit', () => fs.rmSync(launchersTmp, { recursive: true, force: true }));
const env = { ...process.env, TARVEXD: paths.tarvexd, TMPDIR: launchersTmp };
const START_MS = 30000;

// Every launcher started, ended after the tests whatever they did.
const launched = new Set();

function launch(args) {
  const child = spawn(paths.nodeCommand[0], [...paths.nodeCommand.slice(1), launcher, ...args], { env });
  launched.add(child);
  child.once('exit', () => launched.delete(child));
  let err = '';
  child.stderr.setEncoding('utf8').on('data', (d) => (err += d));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return { child, exited, err: () => err };
}

// The replay's private folders left in the launchers' temporary folder.
const leftovers = () => fs.readdirSync(launchersTmp).filter((n) => n.startsWith('tarvexd-replay-'));

describe('tarvexd --replay', () => {
  let dir;
  before(() => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-launch-'));
  });
  after(async () => {
    // The launcher hands SIGTERM on to its daemon and ends as it does.
    await Promise.all([...launched].map((child) => new Promise((resolve) => {
      child.once('exit', resolve);
      child.kill('SIGTERM');
    })));
    fs.rmSync(dir, { recursive: true, force: true });
  });

  it('serves the recording to a service in order, as fast as it reads, then keeps the last values', async () => {
    const socket = path.join(dir, 'a.uds');
    const file = writeRecording(dir, 'a.jsonl', ['speed', 'mode'], [
      { t: 0, name: 'speed', value: '1' }, { t: 0, name: 'mode', value: 'auto' },
      { t: 5000, name: 'speed', value: '2' }, { t: 9000, name: 'mode', status: -2 }, { t: 9001, name: 'mode', value: 'manual' },
    ]);
    const before = leftovers();
    const run = launch(['--socket', socket, '--replay', file, '--as-fast-as-read']);
    await untilListening(run.child, { name: 'tarvexd --replay', ms: START_MS, log: run.err });
    const service = await watchingService(socket, ['speed', 'mode']);
    await until(() => /replay done: 5 changes/.test(run.err()), `the replay's end (${run.err()})`, START_MS);
    await until(() => service.seen.some((x) => x.value === 'manual'), 'the last value');
    await service.stop();
    const seen = service.seen.map((x) => `${x.name}=${x.value ?? x.status}`);
    // Before the first change the names are not there: those reads fail (-2) and are seen too.
    assert.deepEqual(seen.slice(-3), ['speed=2', 'mode=-2', 'mode=manual']);
    run.child.kill('SIGTERM');
    assert.deepEqual(await run.exited, { code: 0, signal: null }); // as the daemon ends on SIGTERM
    assert.deepEqual(leftovers().filter((n) => !before.includes(n)), []);
  });

  it('uses the control socket given with --control', async () => {
    const socket = path.join(dir, 'b.uds');
    const control = path.join(dir, 'b-control.uds');
    const file = writeRecording(dir, 'b.jsonl', ['speed'], [{ t: 0, name: 'speed', value: '7' }]);
    const run = launch(['--socket', socket, '--control', control, '--replay', file, '--speed', '100']);
    await untilListening(run.child, { name: 'tarvexd --replay', ms: START_MS, log: run.err });
    await until(() => /replay done: 1 changes/.test(run.err()), 'the replay\'s end', START_MS);
    assert.ok(fs.statSync(control).isSocket());
    run.child.kill('SIGTERM');
    await run.exited;
  });

  const usage = [
    [['--speed', '2'], /--speed and --as-fast-as-read go with --replay FILE/],
    [['--replay'], /--replay needs a value/],
    [['--replay', '/nonexistent.jsonl'], /cannot read the recording: ENOENT/],
    [['--replay', 'BAD', '--speed', '0'], /--speed must be a number above 0/],
    [['--replay', 'BAD', '--speed', '2', '--as-fast-as-read'], /--speed or --as-fast-as-read, not both/],
    [['--replay', 'BAD'], /bad\.jsonl line 2: not JSON/],
  ];
  it('refuses wrong options and a file that is not a recording with exit code 2', async () => {
    const bad = path.join(dir, 'bad.jsonl');
    fs.writeFileSync(bad, `${JSON.stringify({ format: 'tarvex-recording', version: 1, socket: '', names: [], interval: 1, tarvex: 'x', started: new Date(0).toISOString() })}\nnot json\n`);
    for (const [args, message] of usage) {
      const given = args.map((a) => (a === 'BAD' ? bad : a));
      const run = launch(given);
      assert.deepEqual(await run.exited, { code: 2, signal: null }, given.join(' '));
      assert.match(run.err(), message);
    }
  });
});
