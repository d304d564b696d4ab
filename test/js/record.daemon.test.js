'use strict';
// tarvex record against tarvexd: what the control channel changes is what
// the recording holds, whatever stops it leaves a file of whole lines, and
// its bounds hold.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { startSimulator } = require('./support/simulator');
const { Running, fileLines } = require('./support/command');
const { readRecording } = require('../../lib/recording');
const { ControlConnection } = require('../../lib/control/connection');

const diagnostic = require('./support/diagnostic');

// Node 18.11 hands a test no context to skip with: the reason goes to the log.
const skip = (t, reason) => (typeof t?.skip === 'function' ? t.skip(reason) : diagnostic(`skipped: ${reason}`));
const values = (entries, name) => entries.filter((e) => e.name === name).map((e) => e.value ?? e.status);

describe('tarvex record', () => {
  let sim;
  let dir;
  let n = 0;
  const fresh = () => path.join(dir, `r${n++}.jsonl`);
  const record = (...args) => new Running(['record', '--socket', sim.path, '--interval', '20', ...args]);
  // Started once its first values are in the file.
  const started = async (out, count, ...args) => {
    const run = record('--out', out, ...args);
    await run.waitFor(() => fileLines(out).length >= 1 + count, 'the first values recorded');
    return run;
  };
  before(async () => {
    sim = await startSimulator({ vars: { speed: '0', mode: 'auto', label: 'x' } });
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-record-'));
  });
  after(async () => {
    await sim.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  it('writes a header, then each change made through the control channel, failures included', async () => {
    const out = fresh();
    const run = await started(out, 2, 'speed', 'mode');
    const steps = [
      () => sim.set('speed', '10'),
      () => sim.fail('mode', -2),
      () => sim.set('speed', '20'),
      () => sim.fail('mode', null),
      () => sim.set('mode', 'manual'),
    ];
    const seen = [4, 5, 6, 7, 8]; // lines once each step is in: a name served again reads as a change
    for (const [i, step] of steps.entries()) {
      await step();
      await run.waitFor(() => fileLines(out).length >= seen[i], `step ${i} recorded`);
    }
    assert.deepEqual(await run.stop('SIGINT'), { code: 0, signal: null });
    const { header, entries } = readRecording(out);
    assert.deepEqual([header.socket, header.names, header.interval], [sim.path, ['speed', 'mode'], 20]);
    assert.deepEqual(values(entries, 'speed'), ['0', '10', '20']);
    assert.deepEqual(values(entries, 'mode'), ['auto', -2, 'auto', 'manual']);
    assert.match(run.err, /recorded 7 changes of 2 names/);
  });

  for (const signal of ['SIGINT', 'SIGTERM']) {
    it(`stopped by ${signal} while values change fast, leaves only whole lines`, async () => {
      const out = fresh();
      const run = await started(out, 1, 'speed');
      let i = 0;
      const control = new ControlConnection(sim.controlPath);
      // Changes keep coming while it is stopped.
      const changing = (async () => {
        while (run.child.exitCode === null && i < 100000) await control.send(`set speed ${++i}`);
      })();
      await run.waitFor(() => fileLines(out).length >= 20, 'twenty lines');
      assert.deepEqual(await run.stop(signal), { code: 0, signal: null });
      await changing;
      control.close();
      const text = fs.readFileSync(out, 'utf8');
      assert.ok(text.endsWith('\n'));
      assert.ok(readRecording(out).entries.length >= 19);
    });
  }

  it('never grows past --max-bytes, and stops there', async () => {
    const out = fresh();
    const run = record('--out', out, '--max-bytes', '600', 'speed');
    await run.waitFor(() => fileLines(out).length >= 2, 'the first value');
    for (let i = 1; run.child.exitCode === null && i < 10000; i++) {
      await sim.set('speed', `${i}`);
      await new Promise((r) => setTimeout(r, 25));
    }
    assert.deepEqual(await run.exited, { code: 0, signal: null });
    assert.ok(fs.statSync(out).size <= 600, `${fs.statSync(out).size} bytes`);
    assert.ok(readRecording(out).entries.length > 3);
    assert.match(run.err, /stopped at --max-bytes 600/);
  });

  it('stops after --duration, takes names from --names FILE, and refuses a file that exists', async () => {
    const names = path.join(dir, 'names.txt');
    fs.writeFileSync(names, '# the two that matter\nspeed\n\nlabel\n');
    const out = fresh();
    // Long enough for an emulated Node to load the addon and read once.
    const duration = process.env.TARVEX_NODE ? '8000' : '1000';
    const run = record('--out', out, '--duration', duration, '--names', names);
    assert.deepEqual(await run.exited, { code: 0, signal: null });
    const { header, entries } = readRecording(out);
    assert.deepEqual(header.names, ['speed', 'label']);
    assert.deepEqual(entries.map((e) => e.name).sort(), ['label', 'speed']);
    assert.match(run.err, new RegExp(`stopped after --duration ${duration} ms`));

    const again = record('--out', out, 'speed');
    assert.equal((await again.exited).code, 1);
    assert.match(again.err, /EEXIST/);
    assert.deepEqual(readRecording(out).header, header);
  });

  const usage = [
    [['record'], /record takes NAME\.\.\., --names FILE, or --control PATH/],
    [['record', '--max-bytes', '0', 'x'], /--max-bytes wants a whole number from 1/],
    [['record', '--duration', 'soon', 'x'], /--duration wants a whole number/],
    [['record', '--names', '/nonexistent/names', 'x'], /--names \/nonexistent\/names: ENOENT/],
    [['record', '--port', '1', 'x'], /Unknown option '--port'/],
  ];
  it('refuses wrong usage with exit code 2, and --help is the usage', async () => {
    for (const [args, message] of usage) {
      const run = new Running(args);
      assert.equal((await run.exited).code, 2, args.join(' '));
      assert.match(run.err, message);
    }
    const help = new Running(['record', '--out', 'x', '--help']);
    assert.equal((await help.exited).code, 0);
    assert.match(help.out, /^Usage:\n[^]*tarvex record \[NAME\.\.\.\] \[--out FILE\]/);
  });

  // Rest parameters: Node 18.11 takes a test function with a parameter for one with a done callback.
  it('with --control and no names, records every variable of the simulator', async (...context) => {
    const t = context[0];
    const control = new ControlConnection(sim.controlPath);
    const reply = await control.send('list 0');
    control.close();
    if (reply.startsWith('error')) {
      skip(t, `this tarvexd has no "list" on its control channel (it answered "${reply}")`);
      return;
    }
    const out = fresh();
    const run = await started(out, 3, '--control', sim.controlPath);
    await run.stop();
    assert.deepEqual(readRecording(out).header.names, ['label', 'mode', 'speed']);
  });
});
