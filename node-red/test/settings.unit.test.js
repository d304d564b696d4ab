'use strict';
// The settings the nodes read from a flow: an imported flow's text is taken
// as the command line takes it, whole decimal numbers only.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { milliseconds, socketPath } = require('../nodes/lib/common');

describe('milliseconds()', () => {
  const FALLBACK = 1234;
  const cases = [
    // [given, expected]; undefined: refused
    [2000, 2000],
    ['2000', 2000],
    ['1', 1],
    [2147483647, 2147483647],
    [undefined, FALLBACK],
    ['', FALLBACK],
    [null, FALLBACK],
    ['0x10', undefined],
    ['1e3', undefined],
    [1e3, 1000], // a JSON number is a number, however written
    [' 100', undefined],
    ['100 ', undefined],
    ['+100', undefined],
    ['-5', undefined],
    ['2.5', undefined],
    [2.5, undefined],
    [[5], undefined],
    [true, undefined],
    [false, undefined],
    [{}, undefined],
    [0, undefined],
    ['0', undefined],
    [2147483648, undefined],
    ['99999999999999999999', undefined],
    [Number.NaN, undefined],
    [Infinity, undefined],
  ];
  for (const [given, expected] of cases) {
    it(`${JSON.stringify(given) ?? String(given)} -> ${expected}`, () => {
      assert.equal(milliseconds(given, FALLBACK), expected);
    });
  }
});

describe('socketPath()', () => {
  const DEFAULT = '/tmp/IPC_NS_Socket.uds';
  const long = `/tmp/${'x'.repeat(102)}`; // 107 bytes
  const cases = [
    // [given, expected]; undefined: refused, as the editor refuses it
    [undefined, DEFAULT],
    [null, DEFAULT],
    ['', DEFAULT],
    ['/run/tarvex.uds', '/run/tarvex.uds'],
    ['relative.uds', 'relative.uds'],
    [long, long],
    [`${long}x`, undefined], // 108 bytes: no socket can have it
    [`/tmp/${'é'.repeat(52)}`, undefined], // 109 bytes in 57 characters
    ['/tmp/a\0b', undefined],
    [5, undefined],
    [['/tmp/a.uds'], undefined],
    [{}, undefined],
    [true, undefined],
  ];
  for (const [given, expected] of cases) {
    it(`${JSON.stringify(given) ?? String(given)} -> ${expected}`, () => {
      assert.equal(socketPath(given), expected);
    });
  }
});
