'use strict';
// TarvexClient without its event-loop helper, as it runs under Bun and Deno:
// every answer comes through the thread-safe function alone. A file of its
// own, so that no client of this process ever started the helper.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startSimulator } = require('./support/simulator');
const paths = require('./support/paths');

process.env.TARVEX_ADDON = paths.addon;
const runtime = require('../../lib/native/runtime');
runtime.setEventLoopHelper(false);
const { TarvexClient, TarvexInterface } = require('../../lib');

describe('TarvexClient without the event-loop helper', () => {
  let daemon;
  const clients = [];
  const client = (options) => {
    const c = new TarvexClient({ reconnect: false, path: daemon.path, ...options });
    clients.push(c);
    return c;
  };
  before(async () => {
    daemon = await startSimulator();
  });
  after(async () => {
    await Promise.all(clients.map((c) => c.stop()));
    await daemon.stop();
  });

  it('is the mode in force', () => {
    assert.equal(runtime.eventLoopHelper(), false);
  });

  it('answers every call, in order, from one client and from several at once', async () => {
    const many = [client(), client(), client()];
    await Promise.all(many.map((c) => c.start()));
    const rounds = await Promise.all(
      many.map(async (c, k) => {
        const calls = [];
        for (let i = 0; i < 200; i++) calls.push(c.write(`v${k}`, `${k}:${i}`), c.read(`v${k}`));
        return Promise.all(calls);
      }),
    );
    rounds.forEach((results, k) => {
      for (let i = 0; i < 200; i++) assert.equal(results[2 * i + 1], `${k}:${i}`);
    });
    assert.deepEqual(await many[0].readMany(['v0', 'v1', 'v2']), { v0: '0:199', v1: '1:199', v2: '2:199' });
  });

  it('rejects what the driver refuses, and goes on', async () => {
    const c = client();
    await c.start();
    await assert.rejects(c.read('never written'), { code: 'ERR_TARVEX_FAILED' });
    await c.write('after', 'refusal');
    assert.equal(await c.read('after'), 'refusal');
  });

  it('sees a change that another connection writes, through a watch', async () => {
    const c = client();
    await c.start();
    const other = new TarvexInterface();
    other.start(daemon.path);
    try {
      other.write('watched', 'one');
      const changes = c.watch(['watched'], { interval: 5 });
      assert.deepEqual((await changes.next()).value, { name: 'watched', value: 'one', previous: undefined });
      other.write('watched', 'two');
      assert.deepEqual((await changes.next()).value, { name: 'watched', value: 'two', previous: 'one' });
      await changes.return();
    } finally {
      other.stop();
    }
  });
});
