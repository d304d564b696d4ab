'use strict';
// What the module exports and what the class looks like.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const paths = require('./support/paths');

describe('the tarvex module', () => {
  it('keeps the host\'s exports object and adds the class', () => {
    const exports = require(paths.addon);
    assert.deepEqual(Object.keys(exports), ['TarvexInterface']);
    assert.equal(typeof exports.TarvexInterface, 'function');
    assert.equal(exports.TarvexInterface.name, 'TarvexInterface');
    const d = Object.getOwnPropertyDescriptor(exports, 'TarvexInterface');
    assert.deepEqual([d.writable, d.enumerable, d.configurable], [true, true, true]);
    process.env.TARVEX_ADDON = paths.addon;
    assert.equal(require('../../lib').TarvexInterface, exports.TarvexInterface);
  });

  it('hands TarvexClient its callback constants hidden and frozen, each number once', () => {
    const exports = require(paths.addon);
    const d = Object.getOwnPropertyDescriptor(exports, 'constants');
    assert.deepEqual([d.writable, d.enumerable, d.configurable], [false, false, false]);
    const { constants } = exports;
    assert.deepEqual(Object.keys(constants), ['kinds', 'codes', 'mostOutstanding']);
    // What a connection's thread holds: the pool hands it no more reads.
    assert.ok(Number.isInteger(constants.mostOutstanding) && constants.mostOutstanding >= 1);
    for (const table of [constants, constants.kinds, constants.codes]) assert.ok(Object.isFrozen(table));
    for (const table of [constants.kinds, constants.codes]) {
      const numbers = Object.values(table);
      assert.ok(numbers.every(Number.isInteger));
      assert.equal(new Set(numbers).size, numbers.length);
    }
    assert.deepEqual(Object.keys(constants.kinds), ['OPEN', 'READ', 'WRITE', 'CLOSED']);
    assert.ok(['DONE', 'FAILED', 'LOST', 'OPEN_FAILED', 'UNTERMINATED'].every((c) => c in constants.codes));
  });

  it('puts exactly the five methods on the prototype, fixed and hidden', () => {
    'use strict';
    const { TarvexInterface } = require(paths.addon);
    const proto = TarvexInterface.prototype;
    assert.deepEqual(Object.getOwnPropertyNames(proto), [
      'isConnected', 'start', 'stop', 'read', 'write', 'constructor',
    ]);
    for (const name of ['isConnected', 'start', 'stop', 'read', 'write']) {
      const d = Object.getOwnPropertyDescriptor(proto, name);
      assert.equal(typeof d.value, 'function', name);
      assert.deepEqual([d.writable, d.enumerable, d.configurable], [false, false, false], name);
      const method = proto[name];
      assert.throws(() => { proto[name] = () => 1; }, TypeError, name);
      assert.throws(() => { delete proto[name]; }, TypeError, name);
      assert.equal(proto[name], method, name);
    }
    assert.deepEqual(Object.keys(TarvexInterface), []);
  });

  it('must be called with new, and ignores constructor arguments', () => {
    const { TarvexInterface } = require(paths.addon);
    assert.throws(() => TarvexInterface(), {
      name: 'TypeError',
      message: "Class constructors cannot be invoked without 'new'",
    });
    const o = new TarvexInterface('/some/path', 42);
    assert.equal(o.isConnected(), false);
    assert.equal(o.isConnected('ignored'), false);
    assert.ok(o instanceof TarvexInterface);
  });

  it('refuses its methods on objects it did not make', () => {
    const { TarvexInterface } = require(paths.addon);
    for (const name of ['isConnected', 'start', 'stop', 'read', 'write']) {
      assert.throws(() => TarvexInterface.prototype[name].call({}, 'a', 'b'), Error, name);
      assert.throws(() => TarvexInterface.prototype[name].call(Object.create(TarvexInterface.prototype)), Error, name);
    }
  });
});

describe('lib/index.js', () => {
  it('says which platform lacks a build', () => {
    const { spawnSync } = require('child_process');
    const script = `
      const fs = require('fs');
      fs.existsSync = () => false;
      try { require(${JSON.stringify(require.resolve('../../lib'))}); }
      catch (e) { console.log(e.message); }`;
    const env = { ...process.env };
    delete env.TARVEX_ADDON;
    const r = spawnSync(paths.nodeCommand[0], [...paths.nodeCommand.slice(1), '-e', script], { env, encoding: 'utf8' });
    assert.match(r.stdout, new RegExp(`no build for this machine \\(platform ${process.platform}, architecture ${process.arch}`));
    assert.doesNotMatch(r.stdout, /npm run build/);
  });
});
