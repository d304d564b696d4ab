'use strict';
// Each example flow on a real Node-RED against a simulator that starts empty,
// as `npx tarvexd` does.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startSimulator } = require('tarvex/testing');
const { startNodeRed, api, deploy, exampleFlow, exampleNodes, comms } = require('./node-red');

const EXAMPLES = ['read-and-write', 'watch', 'catch-errors'];

describe('the example flows on Node-RED', () => {
  let sim;
  let red;
  let events;
  before(async () => {
    sim = await startSimulator();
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

  it('the three examples share one driver configuration', () => {
    const drivers = EXAMPLES.map((name) => exampleNodes(name).filter((n) => n.type === 'tarvex-driver'));
    assert.ok(drivers.every((list) => list.length === 1));
    for (const [d] of drivers.slice(1)) assert.deepEqual(d, drivers[0][0]);
  });

  it('read-and-write writes 42 when it starts and on a press, and reads it back', async () => {
    await deploy(red, exampleFlow('read-and-write', sim.path));
    const first = await events.debug('written');
    assert.equal(first.payload, 42);
    assert.equal(first.topic, 'speed');
    assert.equal(await sim.get('speed'), '42');
    await api(red, 'POST', '/inject/a1e0c0de00000005');
    const read = await events.debug('value');
    assert.equal(read.payload, '42');
    assert.equal(read.topic, 'speed');
  });

  it('all three imported together run on one driver, from an empty driver', async () => {
    await sim.stop();
    sim = await startSimulator();
    const flow = exampleFlow(EXAMPLES, sim.path);
    assert.equal(flow.filter((n) => n.type === 'tarvex-driver').length, 1);
    events.seen.length = 0;
    await deploy(red, flow);

    // watch: it writes speed and mode itself when it starts, then sees them
    // (speed is read-and-write's too: 10 or 42, whichever came last).
    const speed = await events.debug('changes', (m) => m.topic === 'speed');
    assert.match(speed.payload, /^(10|42)$/);
    assert.equal(speed.previous, undefined);
    await events.debug('changes', (m) => m.topic === 'mode' && m.payload === 'auto');
    await api(red, 'POST', '/inject/b2e0c0de00000006');
    const change = await events.debug('changes', (m) => m.topic === 'mode' && m.payload === 'manual');
    assert.equal(change.previous, 'auto');

    // read-and-write beside it.
    await events.debug('written', (m) => m.payload === 42);
    await api(red, 'POST', '/inject/a1e0c0de00000005');
    assert.equal((await events.debug('value', (m) => m.payload === '42')).topic, 'speed');

    // catch-errors: its Catch node gets the failed read.
    await api(red, 'POST', '/inject/c3e0c0de00000002');
    const error = await events.debug('error');
    assert.equal(error.message, "Couldn't read no-such-variable");
    assert.equal(error.cause.code, 'ERR_TARVEX_FAILED');
    assert.equal(error.cause.status, -2);
    assert.equal(await sim.get('no-such-variable'), undefined);
    assert.ok(!events.seen.some((e) => e.topic === 'debug' && e.data.id === 'c3e0c0de00000004'), 'nothing reached the value debug node');
  });
});
