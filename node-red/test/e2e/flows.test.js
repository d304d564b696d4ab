'use strict';
// Each example flow on a real Node-RED against the simulator.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startSimulator } = require('tarvex/testing');
const { startNodeRed, api, deploy, exampleFlow, comms } = require('./node-red');

describe('the example flows on Node-RED', () => {
  let sim;
  let red;
  let events;
  before(async () => {
    sim = await startSimulator({ vars: { speed: '10', mode: 'auto' } });
    red = await startNodeRed();
    events = await comms(red);
  });
  after(async () => {
    if (events) events.close();
    if (red) await red.stop();
    if (sim) await sim.stop();
  });

  it('loads the four node types', async () => {
    const nodes = await api(red, 'GET', '/nodes', undefined, { accept: 'application/json' });
    const ours = nodes.filter((set) => set.module === 'node-red-contrib-tarvex');
    assert.deepEqual(ours.flatMap((set) => set.types).sort(), ['tarvex-driver', 'tarvex-read', 'tarvex-watch', 'tarvex-write']);
    assert.ok(ours.every((set) => set.enabled && !set.err), JSON.stringify(ours));
  });

  it('read-and-write writes 42 and reads it back', async () => {
    await deploy(red, exampleFlow('read-and-write', sim.path));
    await events.status('a1e0c0de00000003', 'connected');
    await api(red, 'POST', '/inject/a1e0c0de00000002');
    const written = await events.debug('written');
    assert.equal(written.payload, 42);
    assert.equal(written.topic, 'speed');
    assert.equal(await sim.get('speed'), '42');
    await api(red, 'POST', '/inject/a1e0c0de00000005');
    const read = await events.debug('value');
    assert.equal(read.payload, '42');
    assert.equal(read.topic, 'speed');
  });

  it('watch sends the first values, then each change', async () => {
    await sim.set('speed', '10');
    await deploy(red, exampleFlow('watch', sim.path));
    const first = await events.debug('changes', (m) => m.topic === 'speed');
    assert.equal(first.payload, '10');
    assert.equal(first.previous, undefined);
    assert.equal((await events.debug('changes', (m) => m.topic === 'mode')).payload, 'auto');
    await sim.set('mode', 'manual');
    const change = await events.debug('changes', (m) => m.topic === 'mode' && m.payload === 'manual');
    assert.equal(change.previous, 'auto');
  });

  it('catch-errors hands the failed read to its Catch node', async () => {
    await deploy(red, exampleFlow('catch-errors', sim.path));
    await events.status('c3e0c0de00000003', 'connected');
    await api(red, 'POST', '/inject/c3e0c0de00000002');
    const error = await events.debug('error');
    assert.equal(error.message, "Couldn't read no-such-variable");
    assert.equal(error.cause.code, 'ERR_TARVEX_FAILED');
    assert.equal(error.cause.status, -2);
    assert.equal(await sim.get('no-such-variable'), undefined);
    assert.ok(!events.seen.some((e) => e.topic === 'debug' && e.data.id === 'c3e0c0de00000004'), 'nothing reached the value debug node');
  });
});
