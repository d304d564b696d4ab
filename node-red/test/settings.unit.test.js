'use strict';
// The settings the nodes read from a flow: an imported flow's text is taken
// as the command line takes it, whole decimal numbers only.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { milliseconds } = require('../nodes/lib/common');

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
