'use strict';
// The help pages, the README, the docs page and the example flows state the
// package's facts in words, where no catalog substitution reaches: each must
// say what tarvex/constants says, and the nodes' code holds no copy of them.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const constants = require('tarvex/constants');

const PACKAGE = path.resolve(__dirname, '..');
const ROOT = path.resolve(PACKAGE, '..');
const read = (file) => fs.readFileSync(path.join(ROOT, file), 'utf8');
const { DEFAULT_SOCKET, SOCKET_PATH_MAX_BYTES, READ_VALUE_MAX_BYTES, VALUE_MAX_BYTES, MAX_TIMER_MS, STATUS } = constants;

// [file, pattern, what its groups must say, joined by spaces]
const STATED = [
  ['node-red/nodes/locales/en-US/tarvex-driver.html', /by default <code>([^<]+)<\/code>; at most (\d+) bytes/,
    `${DEFAULT_SOCKET} ${SOCKET_PATH_MAX_BYTES}`],
  ['node-red/nodes/locales/en-US/tarvex-read.html', /a value longer than (\d+) bytes of UTF-8 cannot be read/, READ_VALUE_MAX_BYTES],
  ['node-red/nodes/locales/en-US/tarvex-read.html', /status (-\d+) is no such variable/, STATUS.notFound],
  ['node-red/nodes/locales/en-US/tarvex-write.html', /\((\d+) bytes for the stand-in driver, status (-\d+)\)/,
    `${VALUE_MAX_BYTES} ${STATUS.valueTooLong}`],
  ['node-red/README.md', /the driver's socket \(default `([^`]+)`\)/, DEFAULT_SOCKET],
  ['docs/node-red.md', /`socket` \(default `([^`]+)`; a path of at most (\d+) bytes/, `${DEFAULT_SOCKET} ${SOCKET_PATH_MAX_BYTES}`],
];

describe('what the texts say of tarvex/constants', () => {
  it('the help pages, the README and the docs page state its values', () => {
    const differ = STATED.flatMap(([file, pattern, expected]) => {
      const match = pattern.exec(read(file));
      const found = match && match.slice(1).join(' ');
      return found === String(expected) ? [] : [`${file}: ${pattern} found ${found}, not ${expected}`];
    });
    assert.deepEqual(differ, []);
  });

  it('the example flows connect to the default socket', () => {
    const dir = path.join(PACKAGE, 'examples');
    const differ = fs.readdirSync(dir).filter((f) => f.endsWith('.json')).flatMap((f) => {
      const drivers = JSON.parse(fs.readFileSync(path.join(dir, f), 'utf8')).filter((n) => n.type === 'tarvex-driver');
      if (drivers.length === 0) return [`node-red/examples/${f}: no tarvex-driver`];
      return drivers.filter((n) => n.socket !== DEFAULT_SOCKET).map((n) => `node-red/examples/${f}: ${n.id} has ${n.socket}, not ${DEFAULT_SOCKET}`);
    });
    assert.deepEqual(differ, []);
  });

  it('the message catalogs leave the numbers to the runtime', () => {
    const catalogs = path.join(PACKAGE, 'nodes/locales/en-US');
    const differ = [];
    const walk = (file, at, value) => {
      if (value && typeof value === 'object') return Object.entries(value).forEach(([k, v]) => walk(file, `${at}.${k}`, v));
      for (const fact of [SOCKET_PATH_MAX_BYTES, READ_VALUE_MAX_BYTES, VALUE_MAX_BYTES, MAX_TIMER_MS, DEFAULT_SOCKET]) {
        if (new RegExp(`(^|[^\\w/.])${String(fact).replace(/[.]/g, '\\.')}($|[^\\w/.])`).test(value)) differ.push(`${file} ${at.slice(1)}: ${value}`);
      }
    };
    for (const f of fs.readdirSync(catalogs).filter((n) => n.endsWith('.json'))) walk(f, '', JSON.parse(fs.readFileSync(path.join(catalogs, f), 'utf8')));
    assert.deepEqual(differ, []);
    const { socket } = JSON.parse(fs.readFileSync(path.join(catalogs, 'tarvex-driver.json'), 'utf8'))['tarvex-driver'].error;
    assert.match(socket, /__max__/);
  });

  it("the nodes' code and editor pages hold no copy of the default socket or the longest timer", () => {
    const nodes = path.join(PACKAGE, 'nodes');
    const files = ['.', 'lib'].flatMap((dir) => fs.readdirSync(path.join(nodes, dir)).map((f) => path.join(dir, f))).filter((f) => /\.(js|html)$/.test(f));
    assert.ok(files.length >= 8, files.join(', '));
    const copies = files.filter((f) => {
      const text = fs.readFileSync(path.join(nodes, f), 'utf8');
      return text.includes(DEFAULT_SOCKET) || text.includes(String(MAX_TIMER_MS));
    });
    assert.deepEqual(copies, []);
  });
});
