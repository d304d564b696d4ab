'use strict';
// Hostile and odd input from JavaScript, end to end against tarvexd: each
// gets its documented Error, nothing crashes, and a refused write leaves the
// driver's variable as it was.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { TarvexInterface } = require(require('./support/paths').addon);
const { startSimulator } = require('./support/simulator');
const { throwsPlain, WRONG } = require('./support/behaviour');

describe('bad input from JavaScript', () => {
  let daemon;
  let t;
  before(async () => {
    daemon = await startSimulator();
    t = new TarvexInterface();
    t.start(daemon.path);
  });
  after(async () => {
    t.stop();
    await daemon.stop();
  });

  // Byte sizes around every limit: the read buffer (50 with its NUL), the
  // protocol's name (255) and value (4095) limits, and far beyond.
  const SIZES = [0, 1, 49, 50, 255, 256, 4095, 4096, 1000000];

  it('names of every size get a value or "Couldn\'t ..." with the whole name', () => {
    for (const size of SIZES) {
      const name = 'n'.repeat(size);
      if (size >= 1 && size <= 255) {
        t.write(name, 'ok');
        assert.equal(t.read(name), 'ok', `name of ${size} bytes`);
      } else {
        throwsPlain(() => t.write(name, 'ok'), `Couldn't write ok to ${name}`);
        throwsPlain(() => t.read(name), `Couldn't read ${name}`);
      }
      assert.equal(t.isConnected(), true);
    }
  });

  it('values of every size are stored or refused; a refusal changes nothing', () => {
    for (const size of SIZES) {
      const value = 'v'.repeat(size);
      t.write('sized', 'before');
      if (size <= 4095) {
        t.write('sized', value);
        if (size <= 49) assert.equal(t.read('sized'), value, `value of ${size} bytes`);
        else throwsPlain(() => t.read('sized'), "Couldn't read sized"); // over the read buffer
      } else {
        throwsPlain(() => t.write('sized', value), `Couldn't write ${value} to sized`);
        assert.equal(t.read('sized'), 'before', `value of ${size} bytes`);
      }
    }
  });

  it('counts UTF-8 bytes, not characters, against the read buffer', () => {
    t.write('utf8', 'é'.repeat(24)); // 48 bytes
    assert.equal(t.read('utf8'), 'é'.repeat(24));
    t.write('utf8', 'é'.repeat(25)); // 50 bytes: too long to read back
    throwsPlain(() => t.read('utf8'), "Couldn't read utf8");
  });

  it('turns lone surrogates into U+FFFD', () => {
    for (const [value, stored] of [['\uD800', '\uFFFD'], ['a\uDFFFb', 'a\uFFFDb'], ['\uDBFF\uDBFF', '\uFFFD\uFFFD']]) {
      t.write('odd', value);
      assert.equal(t.read('odd'), stored, JSON.stringify(value));
    }
  });

  it('refuses every non-string argument without a request', () => {
    t.write('typed', 'kept');
    const others = [undefined, null, 0, 42n, true, Symbol('s'), {}, [], () => 1, new String('typed'),
      Buffer.from('typed'), new Date(0)];
    for (const bad of others) {
      throwsPlain(() => t.read(bad), WRONG);
      throwsPlain(() => t.write('typed', bad), WRONG);
      throwsPlain(() => t.write(bad, 'x'), WRONG);
    }
    const tricky = { toString: () => 'typed', valueOf: () => 'typed', [Symbol.toPrimitive]: () => 'typed' };
    throwsPlain(() => t.write('typed', tricky), WRONG);
    assert.equal(t.read('typed'), 'kept');
  });
});
