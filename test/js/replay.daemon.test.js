'use strict';
// sim.replay(): a recording's values and failures reach the daemon in their
// order, at their pace or as fast as a service reads them; a service's
// decision follows the order of the recording; a recording made with
// `tarvex record` against one daemon plays into another so that a service
// sees the same sequence.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { startSimulator } = require('./support/simulator');
const { writeRecording, watchingService, TarvexClient } = require('./support/recordings');
const { Running, fileLines } = require('./support/command');
const { until } = require('./support/wait');

const v = (t, name, value) => ({ t, name, value });
const s = (t, name, status) => ({ t, name, status });

// The service under test: it brakes ("A") when the speed goes high while the
// mode is still automatic, and hands over ("B") when the mode goes manual first.
async function decide(socket) {
  const client = new TarvexClient({ path: socket });
  await client.start();
  let mode = null;
  try {
    for await (const { name, value } of client.watch(['mode', 'speed'], { interval: 5 })) {
      if (name === 'mode') mode = value;
      if (name === 'mode' && value === 'manual') return 'B';
      if (name === 'speed' && value === 'high' && mode === 'auto') return 'A';
    }
  } finally {
    await client.stop();
  }
  return null;
}

describe('sim.replay()', () => {
  let dir;
  let sim;
  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-replay-'));
    sim = await startSimulator({ vars: { mode: 'auto', speed: '0' } });
  });
  after(async () => {
    await sim.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  it("the service's decision follows the order of two changes in the recording", async () => {
    const speedFirst = writeRecording(dir, 'speed-first.jsonl', ['mode', 'speed'], [v(0, 'mode', 'auto'), v(0, 'speed', '0'), v(100, 'speed', 'high'), v(200, 'mode', 'manual')]);
    const modeFirst = writeRecording(dir, 'mode-first.jsonl', ['mode', 'speed'], [v(0, 'mode', 'auto'), v(0, 'speed', '0'), v(100, 'mode', 'manual'), v(200, 'speed', 'high')]);
    for (const [file, expected] of [[speedFirst, 'A'], [modeFirst, 'B'], [speedFirst, 'A']]) {
      await sim.set('mode', 'auto');
      await sim.set('speed', '0');
      const decision = decide(sim.path);
      const replay = sim.replay(file, { asFastAsRead: true });
      assert.equal(await decision, expected, path.basename(file));
      await replay.stop();
    }
  });

  it('plays values and failures in order, as fast as they are read, and says how far it is', async () => {
    const names = ['mode', 'speed'];
    const entries = [v(0, 'speed', '1'), s(10, 'mode', -2), v(20, 'speed', '2'), v(30, 'mode', 'manual'), v(40, 'speed', '3'), s(50, 'speed', -7), v(60, 'speed', '4')];
    const file = writeRecording(dir, 'mixed.jsonl', names, entries);
    await sim.set('mode', 'auto');
    await sim.set('speed', '0');
    const service = await watchingService(sim.path, names);
    await until(() => service.seen.length >= 2, 'the values before the replay');
    const replay = sim.replay(file, { asFastAsRead: true });
    await replay.reached({ line: 4 });
    assert.ok(replay.line >= 4);
    await replay.reached({ time: 45 });
    assert.ok(replay.line >= 6);
    assert.deepEqual(await replay.done, { lines: 8, changes: 7, stopped: false });
    await until(() => service.seen.some((x) => x.value === '4'), 'the last value seen');
    await service.stop();
    const of = (name) => service.seen.filter((x) => x.name === name).map((x) => x.value ?? x.status);
    assert.deepEqual(of('speed'), ['0', '1', '2', '3', -7, '4']);
    assert.deepEqual(of('mode'), ['auto', -2, 'manual']);
    assert.equal(await sim.get('speed'), '4');
  });

  it('keeps the recorded pace, `speed` times faster', async () => {
    const file = writeRecording(dir, 'paced.jsonl', ['speed'], [v(0, 'speed', 'a'), v(400, 'speed', 'b'), v(800, 'speed', 'c')]);
    const began = performance.now();
    const replay = sim.replay(file, { speed: 2 });
    await replay.reached({ line: 2 });
    assert.equal(await sim.get('speed'), 'a');
    await replay.done;
    // Never early; how late it may be is for the benchmarks.
    assert.ok(performance.now() - began >= 390, `${performance.now() - began} ms`);
    assert.equal(await sim.get('speed'), 'c');
  });

  it('refuses a file that is not a recording at once, with its line', () => {
    const bad = path.join(dir, 'bad.jsonl');
    fs.writeFileSync(bad, `${JSON.stringify({ format: 'tarvex-recording', version: 1, socket: '', names: ['a'], interval: 1, tarvex: 'x', started: new Date(0).toISOString() })}\n{"t":0,"name":"b","value":"1"}\n`);
    assert.throws(() => sim.replay(bad), { code: 'ERR_TARVEX_RECORDING', line: 2 });
    assert.throws(() => sim.replay(path.join(dir, 'none.jsonl')), { code: 'ENOENT' });
    const file = writeRecording(dir, 'ok.jsonl', ['a'], [v(0, 'a', '1')]);
    const options = [[{ speed: 0 }, RangeError], [{ speed: 'fast' }, RangeError], [{ asFastAsRead: 1 }, TypeError], [{ asFastAsRead: true, speed: 2 }, TypeError], [{ readTimeoutMs: 0 }, RangeError]];
    for (const [given, type] of options) assert.throws(() => sim.replay(file, given), type, JSON.stringify(given));
  });

  it('ends with the reason when the daemon refuses a change, when no one reads, and when stopped', async () => {
    const refused = writeRecording(dir, 'refused.jsonl', ['ok', 'x'.repeat(5000)], [v(0, 'ok', '1'), v(1, 'x'.repeat(5000), 'v')]);
    const first = sim.replay(refused);
    const beyond = first.reached({ line: 3 });
    await assert.rejects(first.done, /replay: line 3 \("x+"\): /);
    await assert.rejects(beyond, /the replay ended early/);
    await assert.rejects(first.reached({ line: 4 }), /the recording has 3 lines, not 4/);

    const unread = writeRecording(dir, 'unread.jsonl', ['lonely'], [v(0, 'lonely', '1'), v(1, 'lonely', '2')]);
    await assert.rejects(sim.replay(unread, { asFastAsRead: true, readTimeoutMs: 200 }).done, /line 2 \("lonely"\): no client read "lonely" within 200 ms/);

    const long = writeRecording(dir, 'long.jsonl', ['slow'], [v(0, 'slow', '1'), v(60000, 'slow', '2')]);
    const stopped = sim.replay(long);
    await stopped.reached({ line: 2 });
    const never = stopped.reached({ line: 3 });
    await stopped.stop();
    assert.deepEqual(await stopped.done, { lines: 2, changes: 1, stopped: true });
    await assert.rejects(never, /stopped at line 2/);
    assert.equal(await sim.get('slow'), '1');
  });
});

describe('a replay and its simulator', () => {
  it('ends when the simulator stops, so that a long recording keeps no test alive', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-replay-end-'));
    const sim = await startSimulator();
    try {
      const file = writeRecording(dir, 'hour.jsonl', ['slow'], [v(0, 'slow', '1'), v(3600000, 'slow', '2')]);
      const replay = sim.replay(file);
      await replay.reached({ line: 2 });
      await sim.stop();
      assert.deepEqual(await replay.done, { lines: 2, changes: 1, stopped: true });
      assert.throws(() => sim.replay(file), /the simulator is stopped/);
    } finally {
      await sim.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('a recording made by tarvex record, replayed into another daemon', () => {
  let device;
  let laptop;
  let dir;
  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-roundtrip-'));
    [device, laptop] = await Promise.all([startSimulator({ vars: { mode: 'auto', speed: '0' } }), startSimulator({ vars: { mode: 'auto', speed: '0' } })]);
  });
  after(async () => {
    await Promise.all([device.stop(), laptop.stop()]);
    fs.rmSync(dir, { recursive: true, force: true });
  });

  it('a service sees the same sequence of values as on the device', async () => {
    const names = ['mode', 'speed'];
    const out = path.join(dir, 'device.jsonl');
    const onDevice = await watchingService(device.path, names);
    const recorder = new Running(['record', '--socket', device.path, '--interval', '10', '--out', out, ...names]);
    await recorder.waitFor(() => fileLines(out).length >= 3, 'the first values');
    const steps = [['speed', '10'], ['speed', '20'], ['mode', 'manual'], ['speed', '5'], ['mode', 'auto']];
    for (const [i, [name, value]] of steps.entries()) {
      await device.set(name, value);
      await recorder.waitFor(() => fileLines(out).length >= 4 + i, `${name}=${value} recorded`);
      await until(() => onDevice.seen.some((x) => x.name === name && x.value === value && onDevice.seen.length >= 3 + i), `${name}=${value} seen`);
    }
    await recorder.stop('SIGINT');
    await onDevice.stop();

    const onLaptop = await watchingService(laptop.path, names);
    await until(() => onLaptop.seen.length >= 2, 'the values before the replay');
    await laptop.replay(out, { asFastAsRead: true }).done;
    await until(() => onLaptop.seen.length >= onDevice.seen.length, 'the laptop service has seen as many changes');
    await onLaptop.stop();
    assert.equal(onDevice.seen.length, 2 + steps.length);
    assert.deepEqual(onLaptop.seen, onDevice.seen);
  });
});
