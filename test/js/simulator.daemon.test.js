'use strict';
// tarvex/testing: a real tarvexd that a service's tests start, look into,
// change and break, then stop without a trace.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('child_process');
const fs = require('fs');
const net = require('net');
const path = require('path');
const paths = require('./support/paths');
const { TarvexInterface } = require(paths.addon);
const { throwsPlain, LOST } = require('./support/behaviour');

process.env.TARVEXD = paths.tarvexd;
const testing = path.join(paths.root, 'lib', 'testing.js');
const { startSimulator } = require(testing);

const connectedTo = (sim) => {
  const o = new TarvexInterface();
  o.start(sim.path);
  return o;
};

// True once the process is gone (or only a zombie), within a bounded wait.
async function endsWithin(pid, ms) {
  for (const deadline = Date.now() + ms; Date.now() < deadline; ) {
    try {
      process.kill(pid, 0);
      if (/State:\s+Z/.test(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))) return true;
    } catch {
      return true;
    }
    await new Promise((r) => setTimeout(r, 20));
  }
  return false;
}

describe('startSimulator', () => {
  let sim;
  before(async () => {
    sim = await startSimulator({ vars: { speed: '10', label: 'café au lait' }, latency: 0 });
  });
  after(async () => sim.stop());

  it('serves its initial variables to a client on its own socket', async () => {
    assert.equal(path.dirname(sim.path), path.dirname(sim.controlPath));
    const o = connectedTo(sim);
    assert.equal(o.read('speed'), '10');
    assert.equal(o.read('label'), 'café au lait');
    o.stop();
  });

  it('sets and gets variables the client sees and writes', async () => {
    const o = connectedTo(sim);
    const values = ['42', '', 'two words', 'line\nbreak', '100%', 'é€😀', '%41 not an escape'];
    for (const value of values) {
      await sim.set('v', value);
      assert.equal(o.read('v'), value);
      assert.equal(await sim.get('v'), value);
    }
    o.write('from client', 'hello');
    assert.equal(await sim.get('from client'), 'hello');
    assert.equal(await sim.get('never set'), undefined);
    o.stop();
  });

  it('refuses what the driver refuses, with its reason', async () => {
    const cases = [
      [() => sim.set('', 'v'), /set "": invalid name \(status -3\)/],
      [() => sim.set('n'.repeat(256), 'v'), /name too long/],
      [() => sim.set('v', 'x'.repeat(4096)), /value too long/],
      [() => sim.set('a\0b', 'v'), /invalid name/],
      [() => sim.get(''), /get "": invalid name/],
    ];
    for (const [call, message] of cases) await assert.rejects(call, message);
    for (const call of [() => sim.set(1, 'v'), () => sim.set('v', null), () => sim.get(undefined)]) {
      await assert.rejects(call, TypeError);
    }
    for (const ms of [-1, 1.5, 60001, '10', NaN]) await assert.rejects(() => sim.setLatency(ms), RangeError);
  });

  it('dropAll loses every connected client', async () => {
    const o = connectedTo(sim);
    o.write('kept', 'yes');
    await sim.dropAll();
    throwsPlain(() => o.read('kept'), LOST);
    o.start(sim.path);
    assert.equal(o.read('kept'), 'yes');
    o.stop();
  });

  it('pause makes a hung driver, resume brings it back', async () => {
    const saved = process.env.DV_IPC_NS_TIMEOUT_MS;
    process.env.DV_IPC_NS_TIMEOUT_MS = '300';
    try {
      const o = connectedTo(sim);
      await sim.pause();
      await sim.set('during', 'pause'); // the control channel still answers
      throwsPlain(() => o.read('during'), LOST);
      await sim.resume();
      o.start(sim.path);
      assert.equal(o.read('during'), 'pause');
      o.stop();
    } finally {
      if (saved === undefined) delete process.env.DV_IPC_NS_TIMEOUT_MS;
      else process.env.DV_IPC_NS_TIMEOUT_MS = saved;
    }
  });

  it('setLatency holds back every reply', async () => {
    const o = connectedTo(sim);
    await sim.setLatency(200);
    const t0 = Date.now();
    o.read('speed');
    assert.ok(Date.now() - t0 >= 190, `answered after ${Date.now() - t0} ms`);
    await sim.setLatency(0);
    o.stop();
  });
});

describe('a quiet simulator', () => {
  // A client that sends a malformed frame is noted, then the SIGUSR2 report,
  // which comes after it on the same stderr, says the log is read that far.
  async function logAfterBadClient(sim) {
    await new Promise((resolve, reject) => {
      const bad = net.connect(sim.path);
      bad.on('error', reject);
      bad.on('close', resolve);
      bad.resume();
      bad.end(Buffer.from([0, 0, 0, 0]));
    });
    process.kill(sim.pid, 'SIGUSR2');
    for (const deadline = Date.now() + 5000; !/variables/.test(sim.log); ) {
      if (Date.now() > deadline) throw new Error(`no report: ${sim.log}`);
      await new Promise((r) => setTimeout(r, 10));
    }
    return sim.log;
  }

  for (const [quiet, noted] of [[false, true], [true, false]]) {
    it(`quiet: ${quiet} ${noted ? 'notes' : 'drops'} the notes about one client, not the report`, async () => {
      const sim = await startSimulator({ quiet });
      try {
        const log = await logAfterBadClient(sim);
        assert.equal(/client \d+: /.test(log), noted, log);
      } finally {
        await sim.stop();
      }
    });
  }
});

describe('the simulator as a test double', () => {
  let sim;
  before(async () => {
    sim = await startSimulator({ vars: { speed: '10' } });
  });
  after(async () => sim.stop());

  it('calls() lists the reads and writes since the start or clearCalls(), failed ones too, in order', async () => {
    assert.deepEqual(await sim.calls(), [], 'the seed variables and a greeting are no calls');
    const o = connectedTo(sim);
    o.write('speed', '20');
    o.read('speed');
    assert.throws(() => o.read('missing'));
    o.write('label', 'café au lait');
    await sim.set('by-control', 'x'); // the control channel's own commands are not calls
    assert.deepEqual(await sim.calls(), [
      { kind: 'write', name: 'speed', value: '20' },
      { kind: 'read', name: 'speed' },
      { kind: 'read', name: 'missing' },
      { kind: 'write', name: 'label', value: 'café au lait' },
    ]);
    await sim.clearCalls();
    assert.deepEqual(await sim.calls(), []);
    o.read('label');
    assert.deepEqual(await sim.calls(), [{ kind: 'read', name: 'label' }]);
    o.stop();
    await sim.clearCalls();
  });

  it('calls() pages through a long history', async () => {
    const o = connectedTo(sim);
    const value = 'v'.repeat(4000);
    for (let i = 0; i < 40; i++) o.write(`n${i}`, value);
    const calls = await sim.calls();
    assert.equal(calls.length, 40);
    assert.deepEqual(calls.map((c) => c.name), Array.from({ length: 40 }, (_, i) => `n${i}`));
    assert.ok(calls.every((c) => c.value === value));
    o.stop();
    await sim.clearCalls();
  });

  it('calls() pages by the numbers the daemon gives, and ends when history is forgotten or cleared meanwhile', async () => {
    // [what, the daemon's replies in turn, the lines asked, the calls returned]
    const cases = [
      ['two pages', ['ok 0 1 2 r a', 'ok 1 2 2 w b 1'], ['calls 0', 'calls 1'],
        [{ kind: 'read', name: 'a' }, { kind: 'write', name: 'b', value: '1' }]],
      ['the oldest forgotten', ['ok 3 5 5 r x w y %20'], ['calls 0'],
        [{ kind: 'read', name: 'x' }, { kind: 'write', name: 'y', value: ' ' }]],
      ['cleared between pages', ['ok 0 1 3 r a', 'ok 0 0 0'], ['calls 0', 'calls 1'], [{ kind: 'read', name: 'a' }]],
      ['calls made while paging wait', ['ok 0 1 2 r a', 'ok 1 3 3 r b r late'], ['calls 0', 'calls 1'],
        [{ kind: 'read', name: 'a' }, { kind: 'read', name: 'b' }]],
      ['nothing', ['ok 0 0 0'], ['calls 0'], []],
    ];
    const real = sim._send;
    try {
      for (const [what, replies, lines, want] of cases) {
        const asked = [];
        sim._send = async (line) => {
          asked.push(line);
          return replies[asked.length - 1] ?? 'ok 0 0 0';
        };
        assert.deepEqual(await sim.calls(), want, what);
        assert.deepEqual(asked, lines, what);
      }
      sim._send = async () => 'error something';
      await assert.rejects(sim.calls(), /tarvex\/testing: calls: something/);
    } finally {
      sim._send = real;
    }
  });

  it('fail(name, status) answers that status for the name until fail(name, null)', async () => {
    const o = connectedTo(sim);
    await sim.set('speed', '10');
    await sim.fail('speed', -2);
    throwsPlain(() => o.read('speed'), "Couldn't read speed");
    throwsPlain(() => o.write('speed', '1'), "Couldn't write 1 to speed");
    o.write('other', 'fine');
    assert.equal(await sim.get('speed'), '10', 'the refused write changed nothing');
    await sim.fail('speed', null);
    assert.equal(o.read('speed'), '10');
    o.stop();
    // Through TarvexClient: the status reaches the caller.
    process.env.TARVEX_ADDON = paths.addon;
    const { TarvexClient } = require('../../lib');
    const c = new TarvexClient({ path: sim.path, reconnect: false });
    try {
      await c.start();
      await sim.fail('speed', -8);
      await assert.rejects(c.read('speed'), { code: 'ERR_TARVEX_FAILED', status: -8 });
      await sim.fail('speed', null);
      assert.equal(await c.read('speed'), '10');
    } finally {
      await c.stop();
    }
    for (const bad of [0, 1.5, '-2', 2 ** 31, undefined]) {
      await assert.rejects(sim.fail('speed', bad), RangeError, String(bad));
    }
    await assert.rejects(sim.fail(1, -2), TypeError);
    await sim.clearCalls();
  });

  it('works from another process, through the control socket', async () => {
    const program = `
      const net = require('net');
      const ask = (line) => new Promise((resolve, reject) => {
        const s = net.createConnection(process.argv[1]);
        let got = '';
        s.setEncoding('utf8');
        s.on('connect', () => s.end(line + '\\n'));
        s.on('data', (t) => { got += t; });
        s.on('end', () => resolve(got.trim()));
        s.on('error', reject);
      });
      ask('fail speed -3').then(console.log);`;
    const out = await new Promise((resolve, reject) =>
      execFile(paths.nodeCommand[0], [...paths.nodeCommand.slice(1), '-e', program, sim.controlPath], { timeout: 30000 }, (error, stdout) =>
        (error ? reject(error) : resolve(stdout.trim()))));
    assert.equal(out, 'ok');
    const o = connectedTo(sim);
    throwsPlain(() => o.read('speed'), "Couldn't read speed");
    o.stop();
    await sim.fail('speed', null);
    assert.deepEqual(await sim.calls(), [{ kind: 'read', name: 'speed' }]);
  });
});

describe('a simulator stopped', () => {
  it('is gone with its socket and folder, and refuses further commands', async () => {
    const sim = await startSimulator();
    const dir = path.dirname(sim.path);
    assert.ok(fs.existsSync(sim.path));
    await sim.stop();
    assert.ok(await endsWithin(sim.pid, 1000));
    assert.equal(fs.existsSync(dir), false);
    await assert.rejects(() => sim.get('v'), /stopped/);
    await sim.stop(); // twice is fine
  });

  it('while paused still stops', async () => {
    const sim = await startSimulator({ latency: 50 });
    await sim.pause();
    await sim.stop();
    assert.ok(await endsWithin(sim.pid, 1000));
  });
});

describe('a simulator that cannot start', () => {
  // A temporary folder of this test's own: other suites running beside it
  // make and remove simulators' folders in the shared one.
  let tmp;
  let savedTmp;
  before(() => {
    savedTmp = process.env.TMPDIR;
    tmp = fs.mkdtempSync(path.join(require('os').tmpdir(), 'tarvex-simulator-test-'));
    process.env.TMPDIR = tmp;
  });
  after(() => {
    if (savedTmp === undefined) delete process.env.TMPDIR;
    else process.env.TMPDIR = savedTmp;
    fs.rmSync(tmp, { recursive: true, force: true });
  });
  const leftovers = () => fs.readdirSync(tmp);

  it('rejects with the reason and leaves no folder', async () => {
    const before = leftovers();
    const cases = [
      [{ vars: { speed: 10 } }, TypeError],
      [{ vars: ['a'] }, TypeError],
      [{ latency: -5 }, RangeError],
      [{ quiet: 'yes' }, TypeError],
      [{ startTimeoutMs: 0 }, RangeError],
      [{ vars: { ['n'.repeat(300)]: 'v' } }, /tarvexd exited with 3/],
    ];
    for (const [options, expected] of cases) await assert.rejects(() => startSimulator(options), expected);
    const saved = process.env.TARVEXD;
    process.env.TARVEXD = path.join(paths.root, 'no-such-tarvexd');
    try {
      await assert.rejects(() => startSimulator(), /cannot run tarvexd .*TARVEXD/);
    } finally {
      process.env.TARVEXD = saved;
    }
    assert.deepEqual(leftovers(), before);
  });
});

// The PIDs of the processes whose command line mentions `text`.
function pidsMentioning(text) {
  const pids = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').includes(text)) pids.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return pids;
}

describe('a simulator whose process is killed while it starts', () => {
  it('leaves no copy of its variables, and at most an empty folder', async () => {
    const tmp = fs.mkdtempSync(path.join(require('os').tmpdir(), 'tarvex-simulator-kill-'));
    // Killed right after the daemon is spawned, long before it listens.
    const script = `
      const { startSimulator } = require(${JSON.stringify(testing)});
      startSimulator({ vars: { secret: 'seed' } });
      process.kill(process.pid, 'SIGKILL');`;
    let daemons = [];
    try {
      const ended = await new Promise((resolve) => {
        execFile(paths.nodeCommand[0], [...paths.nodeCommand.slice(1), '-e', script],
          { timeout: 15000, env: { ...process.env, TMPDIR: tmp } }, (error) => resolve(error && error.signal));
      });
      assert.equal(ended, 'SIGKILL');
      // The daemon was spawned, so it runs or has run; it stops on its own.
      daemons = pidsMentioning(tmp);
      for (const pid of daemons) assert.ok(await endsWithin(pid, 5000), 'tarvexd ended');
      const folders = fs.readdirSync(tmp);
      assert.equal(folders.length, 1);
      assert.deepEqual(fs.readdirSync(path.join(tmp, folders[0])), []);
    } finally {
      for (const pid of daemons) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // ended
        }
      }
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  });
});

describe('a simulator its test forgot to stop', () => {
  const script = `
    const { startSimulator } = require(${JSON.stringify(testing)});
    startSimulator({ vars: { a: 'b' } }).then((sim) => {
      console.log(JSON.stringify({ pid: sim.pid, dir: require('path').dirname(sim.path) }));
      if (process.argv[1] === 'exit') process.exit(3);
      if (process.argv[1] === 'kill') process.kill(process.pid, 'SIGKILL');
    });`;

  const cases = [
    { ending: 'end', what: 'nothing left to do', code: 0 },
    { ending: 'exit', what: 'process.exit', code: 3 },
    { ending: 'kill', what: 'killed by SIGKILL', signal: 'SIGKILL' },
  ];
  for (const { ending, what, code, signal } of cases) {
    it(`ends with its process (${what})`, async () => {
      const ended = await new Promise((resolve) => {
        execFile(paths.nodeCommand[0], [...paths.nodeCommand.slice(1), '-e', script, ending], { timeout: 15000 },
          (error, stdout) => resolve({ code: error ? error.code : 0, signal: error ? error.signal : null, stdout }));
      });
      assert.equal(ended.signal, signal ?? null, 'the process ended on its own');
      if (code !== undefined) assert.equal(ended.code, code);
      const { pid, dir } = JSON.parse(ended.stdout);
      assert.ok(await endsWithin(pid, 2000), 'tarvexd ended');
      assert.equal(fs.existsSync(path.join(dir, 'IPC_NS_Socket.uds')), false);
      if (signal) {
        // Nobody was left to remove the folder, but the daemon emptied it; the
        // next simulator removes it once it is a minute old.
        assert.deepEqual(fs.readdirSync(dir), []);
        const sim = await startSimulator();
        assert.ok(fs.existsSync(dir), 'too young to be taken for abandoned');
        const past = new Date(Date.now() - 120000);
        fs.utimesSync(dir, past, past);
        const other = await startSimulator();
        await Promise.all([sim.stop(), other.stop()]);
      }
      assert.equal(fs.existsSync(dir), false);
    });
  }
});
