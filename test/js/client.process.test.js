'use strict';
// TarvexClient and the life of its process: what keeps Node running, and
// exits and worker ends with calls still stuck in the library. Each case runs
// in a child process of its own, a few side by side: under emulation each
// start of Node costs seconds.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('child_process');
const paths = require('./support/paths');
const { startSimulator } = require('./support/simulator');
const { until, scaled } = require('./support/wait');

const CHILD_LIMIT_MS = scaled(30000);
const lib = JSON.stringify(require.resolve('../../lib'));

// Runs `source` in a fresh Node; resolves with its exit and output.
function runNode(source, env = {}) {
  const [command, ...prefix] = paths.nodeCommand;
  const child = spawn(command, [...prefix, '-e', source], {
    env: { ...process.env, TARVEX_ADDON: paths.addon, ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  child.stdin.on('error', () => {}); // a child that has ended reads nothing
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => (stdout += d));
  child.stderr.on('data', (d) => (stderr += d));
  const timer = setTimeout(() => child.kill('SIGKILL'), CHILD_LIMIT_MS);
  const done = new Promise((resolve) =>
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    }));
  // Lets a child waiting in goAhead (below) go on.
  const go = () => child.stdin.end('go\n');
  return { child, done, go, output: () => stdout };
}

// In a child: resolves once the test says go (its stdin), instead of
// sleeping while the test stops the driver.
const goAhead = "new Promise((resolve) => process.stdin.once('data', resolve).once('end', resolve))";

const expectExit = (result, code) =>
  assert.deepEqual([result.code, result.signal], [code, null], `stderr: ${result.stderr}\nstdout: ${result.stdout}`);

describe('TarvexClient and its process', { concurrency: 3 }, () => {
  let daemon;
  let slow;
  before(async () => {
    [daemon, slow] = await Promise.all([startSimulator(), startSimulator({ latency: 500 })]);
  });
  after(async () => {
    process.kill(slow.pid, 'SIGCONT');
    await Promise.all([daemon.stop(), slow.stop()]);
  });

  it('an idle client, even one never stopped, lets the process end', async () => {
    const result = await runNode(`
      const { TarvexClient } = require(${lib});
      const c = new TarvexClient({ path: process.env.SOCKET });
      c.start().then(() => c.write('idle', '1')).then(() => console.log('done'));`, { SOCKET: daemon.path }).done;
    expectExit(result, 0);
    assert.equal(result.stdout, 'done\n');
  });

  it('a pending call keeps the process running until it is answered', async () => {
    const result = await runNode(`
      const { TarvexClient } = require(${lib});
      const c = new TarvexClient({ path: process.env.SOCKET });
      c.start().then(() => c.write('slow', 'answered')).then(() => c.read('slow')).then(console.log);`,
    { SOCKET: slow.path }).done;
    expectExit(result, 0);
    assert.equal(result.stdout, 'answered\n');
  });

  it('an active watch keeps the process running until its loop breaks', async () => {
    const run = runNode(`
      const { TarvexClient } = require(${lib});
      (async () => {
        const c = new TarvexClient({ path: process.env.SOCKET });
        await c.start();
        console.log('watching');
        for await (const { value } of c.watch(['later'], { interval: 20 })) { console.log(value); break; }
      })();`, { SOCKET: daemon.path });
    await until(() => run.output().includes('watching'), 'the watch started', 10000);
    const { TarvexInterface } = require(paths.addon);
    const writer = new TarvexInterface();
    writer.start(daemon.path);
    writer.write('later', 'seen');
    writer.stop();
    const result = await run.done;
    expectExit(result, 0);
    assert.equal(result.stdout, 'watching\nseen\n');
  });

  // After the first value, next() waits for a change that never comes; each
  // way of ending the watch must settle it at once and leave no timer, so
  // the process ends by itself.
  const firstThenWait = 'first = (await it.next()).value; pending = it.next();';
  const endings = [
    ['return()', `${firstThenWait} const r = await it.return('bye'); if (r.value !== 'bye' || !r.done) throw new Error('return');`],
    ['throw()', `${firstThenWait} await it.throw(new Error('enough')).then(() => { throw new Error('resolved'); }, (e) => {
        if (e.message !== 'enough') throw e; });`],
    ['break', `for await (const change of it) { first = change; pending = it.next(); break; }`],
    ['client.stop()', `${firstThenWait} await c.stop();`],
  ];
  for (const [how, end] of endings) {
    it(`a watch waiting for a change ends at once on ${how}`, async () => {
      const result = await runNode(`
        const { TarvexClient } = require(${lib});
        (async () => {
          const c = new TarvexClient({ path: process.env.SOCKET });
          await c.start();
          await c.write('steady', 'same');
          const it = c.watch(['steady'], { interval: 50 });
          let first;
          let pending;
          ${end}
          const last = await pending;
          const timers = process.getActiveResourcesInfo().filter((r) => r === 'Timeout').length;
          console.log(JSON.stringify({ first: first.value, last, timers, after: await it.next() }));
        })();`, { SOCKET: daemon.path }).done;
      expectExit(result, 0);
      assert.deepEqual(JSON.parse(result.stdout), {
        first: 'same', last: { done: true }, timers: 0, after: { done: true },
      });
    });
  }

  // A driver of the child's own that greets, then drops the first request:
  // the client is reconnecting while the child waits, or does not, for the
  // connection. The driver comes back 300 ms later on an unreferenced timer,
  // so only a client that holds the process sees it.
  const reconnectingChild = (wait) => `
    const net = require('net');
    const { once } = require('events');
    const { TarvexClient } = require(${lib});
    const hello = Buffer.from([0, 0, 0, 11, 0x81, 0x54, 0x56, 0x58, 0x50, 0, 1, 0, 0, 0, 0]);
    const serve = () => new Promise((resolve) => {
      const server = net.createServer((conn) => {
        let bytes = 0;
        conn.on('error', () => {});
        conn.on('data', (d) => {
          bytes += d.length; // the greeting is 11 bytes; anything after it is a request
          if (bytes >= 11 && bytes - d.length < 11) conn.write(hello);
          if (bytes > 11) conn.destroy();
        });
      });
      server.listen(process.env.SOCKET, () => resolve(server));
    });
    (async () => {
      let server = await serve();
      const c = new TarvexClient({ path: process.env.SOCKET, reconnect: { minDelay: 20, maxDelay: 20 } });
      await c.start();
      await c.read('x').catch((e) => console.log(e.code));
      server.close(); // the tries fail until it is back
      setTimeout(async () => { server = await serve(); }, 300).unref();
      ${wait}
      console.log('connected again', c.status);
      await c.stop();
      server.close();
    })();`;
  const waits = [
    ['an awaited start()', 'await c.start();', true],
    ["an awaited once(client, 'connect')", "await once(c, 'connect');", true],
    ["a 'connect' listener that stays (logging)", "c.on('connect', () => {}); await new Promise(() => {});", false],
    ["once(client, 'connect') on a client then stopped", "const p = once(c, 'connect'); await c.stop(); await p;", false],
  ];
  for (const [what, wait, holds] of waits) {
    it(`while reconnecting, ${what} ${holds ? 'keeps' : 'does not keep'} the process running`, async () => {
      const socket = require('path').join(require('./support/daemon').tempDir(), 'own.uds');
      const result = await runNode(reconnectingChild(wait), { SOCKET: socket }).done;
      expectExit(result, 0);
      assert.equal(result.stdout, holds ? 'ERR_TARVEX_LOST\nconnected again connected\n' : 'ERR_TARVEX_LOST\n');
    });
  }

  it("an idle client with a listener waiting once for 'connect' does not keep the process running", async () => {
    const result = await runNode(`
      const { once } = require('events');
      const { TarvexClient } = require(${lib});
      const c = new TarvexClient({ path: '/nonexistent/tarvex.uds' });
      once(c, 'connect').then(() => console.log('connected'));
      console.log(c.status);`).done;
    expectExit(result, 0);
    assert.equal(result.stdout, 'idle\n');
  });

  it('a hung driver holds back reconnection: stuck threads and sockets stay bounded, and it is reported', async () => {
    const hung = await startSimulator();
    try {
      // The child stops the daemon itself (by PID), so that its counts are
      // taken at the right moments; the clean-up here lets it go on again.
      const result = await runNode(`
        const fs = require('fs');
        const { TarvexClient } = require(${lib});
        const daemon = Number(process.env.DAEMON_PID);
        const count = () => ({ threads: fs.readdirSync('/proc/self/task').length, fds: fs.readdirSync('/proc/self/fd').length });
        const c = new TarvexClient({ path: process.env.SOCKET, timeout: 500, reconnect: { minDelay: 0, maxDelay: 0 } });
        let tries = 0;
        const heard = [];
        let wake = () => {};
        // Either the client reports that it holds back, or its tries pile up
        // far beyond any bound.
        const nextReport = () => new Promise((resolve) => {
          const seen = heard.length;
          wake = () => (heard.length > seen || tries >= 40) && resolve();
          wake();
        });
        c.on('error', (error) => { heard.push(error); wake(); });
        c.on('reconnecting', () => { tries += 1; wake(); });
        c.on('lost', () => {});
        // A reconnection in the background would not keep the process running.
        const alive = setInterval(() => {}, 1000);
        (async () => {
          await c.start();
          await c.write('v', 'before');
          const before = count();
          process.kill(daemon, 'SIGSTOP');
          const report = nextReport();
          const read = await c.read('v').catch((e) => e.code);
          await report;
          const held = count();
          const out = { read, before, held, tries };
          if (heard.length === 0) {
            console.log(JSON.stringify(out));
            process.exit(1);
          }
          // Stopped and started again many times, the client opens nothing more.
          let restarted = 0;
          for (let i = 0; i < 20; i++) {
            await c.stop();
            const report = nextReport();
            const started = c.start();
            await report;
            if (heard.length > 1 + i) restarted += 1;
            if (i === 19) {
              out.cycled = count();
              out.tries = tries;
              out.restarted = restarted;
              out.codes = [...new Set(heard.map((e) => e.code))];
              out.stuck = heard[0].stuck;
              // Once the driver answers, the stuck calls return and the client is back.
              process.kill(daemon, 'SIGCONT');
              await started;
              out.back = await c.read('v');
            } else {
              started.catch(() => {});
            }
          }
          await c.stop();
          clearInterval(alive);
          console.log(JSON.stringify(out));
        })();`, { SOCKET: hung.path, DAEMON_PID: String(hung.pid), DV_IPC_NS_TIMEOUT_MS: '3600000' }).done;
      expectExit(result, 0);
      const out = JSON.parse(result.stdout);
      assert.equal(out.read, 'ERR_TARVEX_TIMEOUT');
      assert.deepEqual(out.codes, ['ERR_TARVEX_STUCK']);
      assert.equal(out.stuck, 2);
      assert.equal(out.restarted, 20, 'each held start() is reported');
      assert.ok(out.tries <= 2, `${out.tries} tries`);
      for (const at of [out.held, out.cycled]) {
        assert.ok(at.threads <= out.before.threads + 2, `threads ${out.before.threads} -> ${at.threads}`);
        assert.ok(at.fds <= out.before.fds + 2, `descriptors ${out.before.fds} -> ${at.fds}`);
      }
      assert.equal(out.back, 'before');
    } finally {
      process.kill(hung.pid, 'SIGCONT');
      await hung.stop();
    }
  });

  it('exits with its own code while a call is stuck in the library', async () => {
    const stuck = await startSimulator();
    try {
      const run = runNode(`
        const { TarvexClient } = require(${lib});
        (async () => {
          const c = new TarvexClient({ path: process.env.SOCKET, timeout: 300 });
          await c.start();
          console.log('started');
          await ${goAhead};
          try { await c.read('v'); } catch (e) { console.log(e.code); process.exitCode = 7; }
        })();`, { SOCKET: stuck.path, DV_IPC_NS_TIMEOUT_MS: '3600000' });
      await until(() => run.output().includes('started'), 'the child started', 10000);
      process.kill(stuck.pid, 'SIGSTOP');
      run.go();
      const result = await run.done;
      expectExit(result, 7);
      assert.equal(result.stdout, 'started\nERR_TARVEX_TIMEOUT\n');
    } finally {
      process.kill(stuck.pid, 'SIGCONT');
      await stuck.stop();
    }
  });

  it('process.exit() with calls stuck in flight ends cleanly', async () => {
    const stuck = await startSimulator();
    try {
      const run = runNode(`
        const { TarvexClient } = require(${lib});
        (async () => {
          const cs = Array.from({ length: 4 }, () => new TarvexClient({ path: process.env.SOCKET }));
          await Promise.all(cs.map((c) => c.start()));
          console.log('started');
          await ${goAhead};
          cs.forEach((c, i) => c.read('v' + i).catch(() => {}));
          setTimeout(() => process.exit(3), 100);
        })();`, { SOCKET: stuck.path, DV_IPC_NS_TIMEOUT_MS: '3600000' });
      await until(() => run.output().includes('started'), 'the child started', 10000);
      process.kill(stuck.pid, 'SIGSTOP');
      run.go();
      expectExit(await run.done, 3);
    } finally {
      process.kill(stuck.pid, 'SIGCONT');
      await stuck.stop();
    }
  });

  it('workers may end, or be terminated, with clients open or stuck, and late answers are dropped', async () => {
    const stuck = await startSimulator();
    try {
      const result = await runNode(`
        const { Worker } = require('worker_threads');
        const body = \`
          const { parentPort, workerData } = require('worker_threads');
          const { TarvexClient } = require(${lib.replace(/"/g, "'")});
          (async () => {
            const open = new TarvexClient({ path: workerData.free });
            await open.start();
            await open.write('w', String(workerData.id));
            const stuck = new TarvexClient({ path: workerData.stuck, timeout: 60000 });
            await stuck.start();
            parentPort.postMessage('ready');
            if (workerData.id % 2) stuck.read('v').catch(() => {}); // in flight when the worker goes
          })();\`;
        const workers = Array.from({ length: 4 }, (_, id) =>
          new Worker(body, { eval: true, workerData: { id, free: process.env.FREE, stuck: process.env.STUCK } }));
        Promise.all(workers.map((w) => new Promise((r) => w.once('message', r)))).then(async () => {
          console.log('ready');
          await new Promise((r) => setTimeout(r, 100));
          process.kill(Number(process.env.STUCK_PID), 'SIGSTOP');
          await new Promise((r) => setTimeout(r, 100));
          const codes = await Promise.all(workers.map((w) => w.terminate()));
          console.log('terminated', codes.length);
          // The stuck calls now return, into environments that are gone.
          process.kill(Number(process.env.STUCK_PID), 'SIGCONT');
          await new Promise((r) => setTimeout(r, 300));
          const { TarvexClient } = require(${lib});
          const c = new TarvexClient({ path: process.env.FREE });
          await c.start();
          console.log(await c.read('w') !== undefined);
          process.exitCode = 5;
        });`, {
        FREE: daemon.path, STUCK: stuck.path, STUCK_PID: String(stuck.pid), DV_IPC_NS_TIMEOUT_MS: '3600000',
      }).done;
      expectExit(result, 5);
      assert.equal(result.stdout, 'ready\nterminated 4\ntrue\n');
    } finally {
      process.kill(stuck.pid, 'SIGCONT');
      await stuck.stop();
    }
  });
});
