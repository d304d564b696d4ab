'use strict';
// tarvex/testing's names(): every variable the daemon holds, however many
// pages of the control channel's list they take.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const paths = require('./support/paths');
const { startSimulator } = require('./support/simulator');

process.env.TARVEX_ADDON = paths.addon;
const { TarvexInterface } = require('../../lib');

const inByteOrder = (names) => [...names].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));

describe('Simulator names()', () => {
  let sim;
  before(async () => {
    sim = await startSimulator({ vars: { speed: '10' }, quiet: true });
  });
  after(async () => sim.stop());

  it('lists what the seed, set() and a client wrote, in byte order', async () => {
    await sim.set('café au lait', 'x');
    await sim.set('Zebra', 'y');
    const o = new TarvexInterface();
    o.start(sim.path);
    o.write('a b%20', 'z');
    o.stop();
    assert.deepEqual(await sim.names(), ['Zebra', 'a b%20', 'café au lait', 'speed']);
  });

  it('gathers every page of a large store', async () => {
    const many = {};
    for (let i = 0; i < 3000; i++) many[`n${i}-${'é'.repeat(i % 40)}`] = '';
    const big = await startSimulator({ vars: many, quiet: true });
    try {
      assert.deepEqual(await big.names(), inByteOrder(Object.keys(many)));
    } finally {
      await big.stop();
    }
  });
});
