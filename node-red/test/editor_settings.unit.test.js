'use strict';
// The editor pages take the package's facts from the settings the driver
// node exports (RED.settings), with no copy of their own; and without them
// (a runtime without the tarvex package) they bound nothing and leave the
// refusal to the runtime. Each page's script runs here against a RED that
// records what it registers.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const vm = require('vm');
const constants = require('tarvex/constants');

// TARVEX_NODE_RED: another Node-RED release's folder, as fixtures.js takes it.
const NODE_RED = process.env.TARVEX_NODE_RED || path.dirname(require.resolve('node-red/package.json'));

const NODES = path.join(__dirname, '..', 'nodes');
const { DEFAULT_SOCKET, SOCKET_PATH_MAX_BYTES, MAX_TIMER_MS, NAME_MAX_BYTES } = constants;

// What the driver node registers for the editor: { NAME: value }.
function exportedSettings() {
  let options;
  const RED = { nodes: { registerType: (type, ctor, opts) => (options = opts) }, events: { on() {} }, _: (key) => key };
  require('../nodes/tarvex-driver')(RED);
  return Object.fromEntries(Object.entries(options.settings).map(([name, s]) => [name, s.exportable ? s.value : undefined]));
}

// Runs a page's scripts against RED.settings = settings: { type: definition }.
function page(name, settings) {
  const html = fs.readFileSync(path.join(NODES, `${name}.html`), 'utf8');
  const scripts = [...html.matchAll(/<script type="text\/javascript">([\s\S]*?)<\/script>/g)].map((m) => m[1]);
  assert.ok(scripts.length > 0, `${name}.html has no script`);
  const defined = {};
  const attributes = {};
  const $ = (selector) => ({ attr: (key, value) => (attributes[`${selector} ${key}`] = value) });
  const context = vm.createContext({ RED: { settings, nodes: { registerType: (type, def) => (defined[type] = def) } }, $, TextEncoder });
  for (const script of scripts) vm.runInContext(script, context);
  return { def: defined[name], attributes };
}

const bytes = (n) => `/${'s'.repeat(n - 1)}`;
const valid = (def, field, value) => def.defaults[field].validate.call({}, value);

describe('the editor pages and the driver node\'s settings', () => {
  it('the driver node exports each fact under a name Node-RED takes', () => {
    const { util } = require(require.resolve('@node-red/util', { paths: [NODE_RED] }));
    const prefix = util.normaliseNodeTypeName('tarvex-driver');
    const settings = exportedSettings();
    assert.deepEqual(Object.keys(settings).filter((name) => !name.startsWith(prefix)), []);
    assert.deepEqual(settings, {
      tarvexDriverDefaultSocket: DEFAULT_SOCKET,
      tarvexDriverSocketMaxBytes: SOCKET_PATH_MAX_BYTES,
      tarvexDriverMaxTimerMs: MAX_TIMER_MS,
      tarvexDriverNameMaxBytes: NAME_MAX_BYTES,
    });
  });

  describe('with the settings', () => {
    const settings = exportedSettings();
    it('the driver dialog offers the default socket and holds a path to the longest a socket takes', () => {
      const { def, attributes } = page('tarvex-driver', settings);
      assert.equal(def.defaults.socket.value, DEFAULT_SOCKET);
      assert.equal(def.defaults.socket.required, true);
      def.oneditprepare.call({});
      assert.equal(attributes['#node-config-input-socket placeholder'], DEFAULT_SOCKET);
      const cases = [
        ['socket', DEFAULT_SOCKET, true],
        ['socket', bytes(SOCKET_PATH_MAX_BYTES), true],
        ['socket', bytes(SOCKET_PATH_MAX_BYTES + 1), false],
        ['socket', '', false],
        ['socket', '/tmp/a\0b', false],
        ['timeout', String(MAX_TIMER_MS), true],
        ['timeout', String(MAX_TIMER_MS + 1), false],
        ['queueAge', MAX_TIMER_MS, true],
        ['queueAge', MAX_TIMER_MS + 1, false],
      ];
      assert.deepEqual(cases.filter(([field, value, ok]) => valid(def, field, value) !== ok), []);
    });

    it('the watch dialog holds the interval to the longest timer, every page a name to the longest the driver takes', () => {
      const watch = page('tarvex-watch', settings).def;
      const name = 'n'.repeat(NAME_MAX_BYTES);
      const cases = [
        [watch, 'interval', String(MAX_TIMER_MS), true],
        [watch, 'interval', String(MAX_TIMER_MS + 1), false],
        [watch, 'variables', `a, ${name}`, true],
        [watch, 'variables', `a, ${name}n`, false],
        [page('tarvex-read', settings).def, 'variable', name, true],
        [page('tarvex-read', settings).def, 'variable', `a, ${name}n`, false],
        [page('tarvex-write', settings).def, 'variable', name, true],
        [page('tarvex-write', settings).def, 'variable', `${name}n`, false],
      ];
      assert.deepEqual(cases.filter(([def, field, value, ok]) => valid(def, field, value) !== ok).map((c) => c.slice(1, 3)), []);
    });
  });

  describe('without them', () => {
    it('the driver dialog leaves the socket empty, for the runtime\'s default, and bounds nothing', () => {
      const { def, attributes } = page('tarvex-driver', {});
      assert.equal(def.defaults.socket.value, '');
      assert.equal(def.defaults.socket.required, false);
      def.oneditprepare.call({});
      assert.equal(attributes['#node-config-input-socket placeholder'], '');
      const cases = [
        ['socket', '', true],
        ['socket', bytes(SOCKET_PATH_MAX_BYTES + 1), true],
        ['socket', '/tmp/a\0b', false],
        ['timeout', String(MAX_TIMER_MS + 1), true],
        ['timeout', '0', false],
        ['timeout', '1e3', false],
      ];
      assert.deepEqual(cases.filter(([field, value, ok]) => valid(def, field, value) !== ok), []);
    });

    it('the other dialogs bound neither the interval nor a name', () => {
      const long = 'n'.repeat(NAME_MAX_BYTES + 1);
      const cases = [
        [page('tarvex-watch', {}).def, 'interval', String(MAX_TIMER_MS + 1), true],
        [page('tarvex-watch', {}).def, 'interval', '0', false],
        [page('tarvex-watch', {}).def, 'variables', long, true],
        [page('tarvex-read', {}).def, 'variable', long, true],
        [page('tarvex-write', {}).def, 'variable', long, true],
        [page('tarvex-write', {}).def, 'variable', 'a\0b', false],
      ];
      assert.deepEqual(cases.filter(([def, field, value, ok]) => valid(def, field, value) !== ok).map((c) => c.slice(1, 3)), []);
    });
  });
});
