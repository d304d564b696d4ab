'use strict';
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startSimulator } = require('tarvex/testing');
const { helper, NODES, collector, linkedSocket, threads, held, heldOnceSettled, loaderError } = require('./fixtures');
const { loading } = require('../nodes/lib/load');

const isStatus = (text) => (msg) => msg.status && typeof msg.status.text === 'string' && msg.status.text.startsWith(text);

// Every node but the driver on one tab: Node-RED takes a node without a tab
// for a configuration node.
const onTab = (nodes) => [{ id: 'f1', type: 'tab' }, ...nodes.map((n) => (n.type === 'tarvex-driver' ? n : { z: 'f1', ...n }))];

function driverNode(socket, extra = {}) {
  return { id: 'drv', type: 'tarvex-driver', socket, timeout: 2000, ...extra };
}

// A flow of one node under test, wired to a helper, with a Catch node and a
// Status node wired to helpers of their own.
function flowWith(node, socket) {
  return [
    driverNode(socket),
    { id: 'n1', wires: [['out']], ...node },
    { id: 'out', type: 'helper' },
    { id: 'c1', type: 'catch', scope: null, uncaught: false, wires: [['caught']] },
    { id: 'caught', type: 'helper' },
    { id: 'st1', type: 'status', scope: null, wires: [['statuses']] },
    { id: 'statuses', type: 'helper' },
  ];
}

async function load(node, socket) {
  await helper.load(NODES, onTab(flowWith(node, socket)));
  const out = collector(helper.getNode('out'));
  const caught = collector(helper.getNode('caught'));
  const statuses = collector(helper.getNode('statuses'));
  await statuses.next(isStatus('connected'), 'connected status');
  return { n1: helper.getNode('n1'), out, caught, statuses };
}

describe('tarvex nodes', () => {
  let sim;
  before(async () => {
    await helper.startServer();
  });
  after(() => helper.stopServer());
  // Each test's flow and simulator end with it, whatever happens. (Node 18.11's
  // runner does not apply a suite's afterEach to nested suites: hence no hook.)
  const test = (title, fn) =>
    it(title, async () => {
      const cleanups = [];
      try {
        await fn({ defer: (f) => cleanups.push(f) });
      } finally {
        await helper.unload();
        if (sim) await sim.stop();
        sim = undefined;
        for (const f of cleanups.reverse()) await f();
      }
    });

  describe('tarvex-read', () => {
    const cases = [
      { title: 'a fixed name wins over msg.topic', variable: 'speed', topic: 'mode', name: 'speed', value: '10' },
      { title: 'an empty name reads msg.topic', variable: '', topic: 'mode', name: 'mode', value: 'auto' },
      { title: 'a fixed name without msg.topic', variable: 'speed', topic: undefined, name: 'speed', value: '10' },
      { title: 'a UTF-8 value', variable: '', topic: 'label', name: 'label', value: 'Grüße ✓' },
    ];
    for (const c of cases) {
      test(c.title, async () => {
        sim = await startSimulator({ vars: { speed: '10', mode: 'auto', label: 'Grüße ✓' } });
        const { n1, out } = await load({ type: 'tarvex-read', driver: 'drv', variable: c.variable }, sim.path);
        n1.receive({ topic: c.topic, payload: 'ignored', other: 7 });
        const msg = await out.next();
        assert.equal(msg.payload, c.value);
        assert.equal(msg.topic, c.name);
        assert.equal(msg.other, 7, 'the rest of the message passes on');
      });
    }
  });

  describe('tarvex-write', () => {
    const cases = [
      { title: 'a string to a fixed name', variable: 'speed', topic: 'mode', payload: '42', name: 'speed', stored: '42' },
      { title: 'a number to msg.topic', variable: '', topic: 'mode', payload: 7, name: 'mode', stored: '7' },
      { title: 'a boolean', variable: 'mode', payload: false, name: 'mode', stored: 'false' },
      { title: 'an object as JSON', variable: 'mode', payload: { a: [1, 'x'] }, name: 'mode', stored: '{"a":[1,"x"]}' },
      { title: 'a Buffer as UTF-8', variable: 'mode', payload: Buffer.from('Grüße'), name: 'mode', stored: 'Grüße' },
      { title: 'an empty string', variable: 'mode', payload: '', name: 'mode', stored: '' },
    ];
    for (const c of cases) {
      test(c.title, async () => {
        sim = await startSimulator({ vars: { speed: '10', mode: 'auto' } });
        const { n1, out } = await load({ type: 'tarvex-write', driver: 'drv', variable: c.variable }, sim.path);
        n1.receive({ topic: c.topic, payload: c.payload });
        const msg = await out.next();
        assert.deepEqual(msg.payload, c.payload, 'the message passes on unchanged');
        assert.equal(await sim.get(c.name), c.stored);
      });
    }
  });

  describe('failures reach a Catch node with code, status and message', () => {
    const long = 'x'.repeat(5000);
    const cases = [
      { title: 'read of a missing variable', node: { type: 'tarvex-read', variable: 'nope' }, msg: {},
        code: 'ERR_TARVEX_FAILED', status: -2, message: "Couldn't read nope" },
      { title: 'read without any name', node: { type: 'tarvex-read', variable: '' }, msg: { payload: 1 },
        code: 'ERR_TARVEX_ARGS', message: /no variable name/ },
      { title: 'read of an empty array of names', node: { type: 'tarvex-read', variable: '' }, msg: { topic: [] },
        code: 'ERR_TARVEX_ARGS', message: /no variable name/ },
      { title: 'read of an array holding a name with a NUL', node: { type: 'tarvex-read', variable: '' }, msg: { topic: ['speed', 'a\0b'] },
        code: 'ERR_TARVEX_ARGS', message: /Wrong Arguments passed/ },
      { title: 'write of a value with a NUL is refused, not cut', node: { type: 'tarvex-write', variable: 'speed' },
        msg: { payload: 'ab\0cd' }, code: 'ERR_TARVEX_ARGS', message: /NUL/ },
      { title: 'write of a value too long for the driver is refused, not cut', node: { type: 'tarvex-write', variable: 'speed' },
        msg: { payload: long }, code: 'ERR_TARVEX_FAILED', status: -5, message: "Couldn't write a value of 5000 bytes to speed" },
      { title: 'write without a payload', node: { type: 'tarvex-write', variable: 'speed' }, msg: { topic: 'x' },
        code: 'ERR_TARVEX_ARGS', message: /msg.payload is missing/ },
      { title: 'write to a name the driver refuses', node: { type: 'tarvex-write', variable: '' },
        msg: { topic: 'n'.repeat(300), payload: '1' }, code: 'ERR_TARVEX_FAILED', status: -4 },
      { title: 'write of an entry whose toJSON() gives undefined', node: { type: 'tarvex-write', variable: '' },
        msg: { payload: { speed: { toJSON: () => undefined } } }, code: 'ERR_TARVEX_ARGS' },
      { title: 'write of a payload with a cycle', node: { type: 'tarvex-write', variable: 'speed' },
        msg: { payload: (() => { const o = {}; o.self = o; return o; })() }, code: 'ERR_TARVEX_ARGS', message: /cannot be written as text/ },
      // String() would write "undefined", "Symbol(s)" or a function's source.
      { title: 'write of a payload whose toJSON() gives nothing', node: { type: 'tarvex-write', variable: 'speed' },
        msg: { payload: { toJSON: () => undefined } }, code: 'ERR_TARVEX_ARGS', message: 'msg.payload cannot be written as text: its toJSON() gives no value' },
      { title: 'write of a symbol', node: { type: 'tarvex-write', variable: 'speed' },
        msg: { payload: Symbol('s') }, code: 'ERR_TARVEX_ARGS', message: 'msg.payload cannot be written as text: a symbol is no value' },
      { title: 'write of a function', node: { type: 'tarvex-write', variable: 'speed' },
        msg: { payload: () => 1 }, code: 'ERR_TARVEX_ARGS', message: 'msg.payload cannot be written as text: a function is no value' },
    ];
    for (const c of cases) {
      test(c.title, async () => {
        sim = await startSimulator({ vars: { speed: '10' } });
        const { n1, out, caught, statuses } = await load({ driver: 'drv', ...c.node }, sim.path);
        n1.receive({ ...c.msg, tag: 'mine' });
        const msg = await caught.next();
        assert.equal(msg.tag, 'mine', 'the Catch node gets the failed message');
        assert.equal(msg.error.source.id, 'n1');
        if (c.message instanceof RegExp) assert.match(msg.error.message, c.message);
        else if (c.message) assert.equal(msg.error.message, c.message);
        assert.equal(msg.error.cause.code, c.code);
        assert.equal(msg.error.cause.status, c.status);
        assert.equal(msg.error.cause.message, msg.error.message);
        // Node-RED 4 copies the error's own code as well.
        if (msg.error.code !== undefined) assert.equal(msg.error.code, c.code);
        assert.equal(out.seen.length, 0, 'nothing is sent on');
        assert.equal(await sim.get('speed'), '10', 'the variable is left as it was');
        if (c.code === 'ERR_TARVEX_FAILED') {
          const failed = await statuses.next(isStatus('failed:'), 'failed status');
          assert.equal(failed.status.fill, 'red');
          assert.match(failed.status.text, new RegExp(`status ${c.status}`));
        }
      });
    }

    // What the editor refuses, an imported flow may still hold.
    const unusable = [
      { setting: { timeout: 0 }, message: /timeout must be a whole number of ms/, dot: /^failed: timeout must be/ },
      { setting: { socket: `/tmp/${'x'.repeat(195)}` }, message: /socket must be a path of 1 to 107 bytes/, dot: /^failed: socket must be/ },
      { setting: { socket: 5 }, message: /socket must be a path of 1 to 107 bytes without NUL, not 5$/, dot: /^failed: socket must be/ },
    ];
    for (const c of unusable) test(`a driver with ${JSON.stringify(c.setting).slice(0, 40)} fails its nodes, and says why`, async () => {
      sim = await startSimulator({ vars: { speed: '10' } });
      await helper.load(NODES, onTab([
        driverNode(sim.path, c.setting),
        { id: 'n1', type: 'tarvex-read', driver: 'drv', variable: 'speed', wires: [[]] },
        { id: 'c1', type: 'catch', scope: null, wires: [['caught']] },
        { id: 'caught', type: 'helper' },
      ]));
      const caught = collector(helper.getNode('caught'));
      const n1 = helper.getNode('n1');
      n1.receive({});
      const msg = await caught.next((m) => m.error.source.id === 'n1');
      assert.equal(msg.error.cause.code, 'ERR_TARVEX_CONFIG');
      assert.match(msg.error.message, c.message);
      const dots = n1.status.getCalls().filter((call) => call.thisValue === n1).map((call) => call.args[0]);
      assert.equal(dots.at(-1).fill, 'red');
      assert.match(dots.at(-1).text, c.dot);
    });

    test('a node without a driver reports that, and its dot says so', async () => {
      await helper.load(NODES, onTab([
        { id: 'n1', type: 'tarvex-read', variable: 'speed', wires: [[]] },
        { id: 'c1', type: 'catch', scope: null, wires: [['caught']] },
        { id: 'caught', type: 'helper' },
      ]));
      const caught = collector(helper.getNode('caught'));
      const n1 = helper.getNode('n1');
      n1.receive({});
      const msg = await caught.next();
      assert.equal(msg.error.cause.code, 'ERR_TARVEX_CONFIG');
      // Set while the flow starts, before a Status node listens: the helper's spy saw it.
      const dots = n1.status.getCalls().filter((call) => call.thisValue === n1).map((call) => call.args[0]);
      assert.deepEqual(dots, [{ fill: 'red', shape: 'dot', text: 'no driver configured' }]);
    });
  });

  describe('a fault after the driver answered is reported through done(), never left unhandled', () => {
    // Each case breaks what a node does with the answer: a message whose
    // payload setter throws (a function node can make one), or a send that
    // throws. Left to a Promise callback, that is an unhandled rejection,
    // and Node-RED's handler ends the whole runtime.
    const payloadTrap = () => {
      const msg = {};
      Object.defineProperty(msg, 'payload', { get: () => 'x', set: () => { throw new Error('payload refused'); }, enumerable: true });
      return msg;
    };
    const cases = [
      { title: 'read: a payload setter that throws', node: { type: 'tarvex-read', variable: 'speed' }, msg: payloadTrap, expect: /payload refused/ },
      { title: 'read: a send that throws', node: { type: 'tarvex-read', variable: 'speed' }, msg: () => ({}), breakSend: true, expect: /send refused/ },
      { title: 'write: a send that throws', node: { type: 'tarvex-write', variable: 'speed' }, msg: () => ({ payload: '5' }), breakSend: true, expect: /send refused/ },
      { title: 'watch: a send that throws', node: { type: 'tarvex-watch', variables: 'speed', interval: 20 }, breakSend: true, expect: /send refused/ },
    ];
    for (const c of cases) {
      test(c.title, async ({ defer }) => {
        const unhandled = [];
        const onUnhandled = (reason) => unhandled.push(reason);
        process.on('unhandledRejection', onUnhandled);
        defer(() => process.off('unhandledRejection', onUnhandled));
        sim = await startSimulator({ vars: { speed: '10' } });
        await helper.load(NODES, onTab([
          driverNode(sim.path),
          { id: 'n1', driver: 'drv', wires: [[]], ...c.node },
          { id: 'c1', type: 'catch', scope: ['n1'], uncaught: false, wires: [['caught']] },
          { id: 'caught', type: 'helper' },
          { id: 'st1', type: 'status', scope: null, wires: [['statuses']] },
          { id: 'statuses', type: 'helper' },
        ]));
        const n1 = helper.getNode('n1');
        await collector(helper.getNode('statuses')).next(isStatus('connected'), 'connected status');
        if (c.breakSend) n1.send = () => { throw new Error('send refused'); };
        const caught = collector(helper.getNode('caught'));
        if (c.msg) n1.receive(c.msg());
        const msg = await caught.next();
        assert.match(msg.error.message, c.expect);
        // One more turn of the loop: an unhandled rejection is reported on the next one.
        await new Promise((resolve) => setImmediate(resolve));
        assert.deepEqual(unhandled, []);
      });
    }
  });

  describe('a failed write never shows its value, in the status or the error', () => {
    const secret = 'hunter2-';
    const cases = [
      { title: 'a value too long for the driver', payload: secret + 'x'.repeat(1000000), status: -5, bytes: 1000008 },
      { title: 'a short secret the driver refuses (no such name length)', topic: 'n'.repeat(300), payload: secret, status: -4, bytes: 8 },
    ];
    for (const c of cases) {
      test(c.title, async () => {
        sim = await startSimulator({ vars: { speed: '10' } });
        const { n1, caught, statuses } = await load({ type: 'tarvex-write', driver: 'drv', variable: c.topic ? '' : 'speed' }, sim.path);
        n1.receive({ topic: c.topic, payload: c.payload });
        const msg = await caught.next();
        const failed = await statuses.next(isStatus('failed:'), 'failed status');
        const name = c.topic || 'speed';
        assert.equal(msg.error.message, `Couldn't write a value of ${c.bytes} bytes to ${name}`);
        assert.equal(msg.error.cause.status, c.status);
        for (const [what, text] of [['status', failed.status.text], ['error', JSON.stringify(msg.error)],
          ['node.error', JSON.stringify(n1.error.getCalls().map((call) => String(call.args[0])))]]) {
          assert.ok(!text.includes(secret), `${what} holds the value: ${text.slice(0, 200)}`);
          assert.ok(text.length < 5000, `${what} is ${text.length} characters`);
        }
        assert.match(failed.status.text, new RegExp(`status ${c.status}`));
      });
    }
  });

  describe('what a message brings never swells a status or an error', () => {
    // Each would otherwise put megabytes under the node, which the editor
    // keeps and sends to every browser, as a failed write's value once did.
    const huge = 'n'.repeat(1000000);
    const many = Object.fromEntries([...Array.from({ length: 5000 }, (_, i) => [`k${i}`, 'v']), [huge, 'x']]);
    const cases = [
      { title: 'a read of a name of a megabyte', node: { type: 'tarvex-read', variable: '' }, msg: { topic: huge }, starts: "Couldn't read nnn" },
      { title: 'a read listing a name of a megabyte', node: { type: 'tarvex-read', variable: 'speed, ' + huge }, msg: {}, starts: "Couldn't read nnn" },
      { title: 'a write to a name of a megabyte', node: { type: 'tarvex-write', variable: '' }, msg: { topic: huge, payload: '1' },
        starts: "Couldn't write a value of 1 bytes to nnn", ends: '(1000000 characters)' },
      { title: 'a write of 5000 entries whose last fails', node: { type: 'tarvex-write', variable: '' }, msg: { payload: many },
        starts: "Couldn't write a value of 1 bytes to nnn", ends: 'written before it: k0, k1, k2, k3, k4, k5, k6, k7, k8, k9 and 4990 more' },
    ];
    for (const c of cases) {
      test(c.title, async () => {
        sim = await startSimulator({ vars: { speed: '10' } });
        const { n1, caught, statuses } = await load({ driver: 'drv', ...c.node }, sim.path);
        n1.receive(c.msg);
        const msg = await caught.next();
        const failed = await statuses.next(isStatus('failed:'), 'failed status');
        assert.ok(msg.error.message.startsWith(c.starts), msg.error.message.slice(0, 100));
        if (c.ends) assert.ok(msg.error.message.endsWith(c.ends), msg.error.message.slice(-100));
        for (const [what, text] of [['status', failed.status.text], ['error', msg.error.message], ['cause', msg.error.cause.message]]) {
          assert.ok(text.length < 1100, `${what} is ${text.length} characters`);
        }
      });
    }
  });

  describe('tarvex-watch', () => {
    test('sends each change of several names once, with the value before', async () => {
      sim = await startSimulator({ vars: { a: '1', b: '2', c: '3' } });
      const { out, caught } = await load({ type: 'tarvex-watch', driver: 'drv', variables: 'a, b\nc,\n a,missing', interval: 20 }, sim.path);
      for (const [name, value] of [['a', '1'], ['b', '2'], ['c', '3']]) {
        const msg = await out.next((m) => m.topic === name);
        assert.equal(msg.payload, value);
        assert.equal(msg.previous, undefined);
      }
      // The missing name is reported once, not every round.
      const refused = await caught.next();
      assert.equal(refused.topic, 'missing');
      assert.equal(refused.error.cause.status, -2);

      await sim.set('b', '20');
      const changed = await out.next((m) => m.topic === 'b' && m.payload === '20');
      assert.equal(changed.previous, '2');
      await sim.set('missing', 'here');
      const appeared = await out.next((m) => m.topic === 'missing');
      assert.equal(appeared.payload, 'here');
      assert.equal(appeared.previous, undefined);
      // One more change proves later rounds ran; none of them repeated a value.
      await sim.set('c', '30');
      await out.next((m) => m.topic === 'c' && m.payload === '30');
      const keys = out.seen.map((m) => `${m.topic}=${m.payload}`);
      assert.deepEqual(keys.sort(), ['a=1', 'b=2', 'b=20', 'c=3', 'c=30', 'missing=here']);
      assert.equal(caught.seen.length, 1);
    });
  });

  describe('several variables per message', () => {
    const reads = [
      { title: 'the field lists several names', variable: 'a, b', msg: {}, payload: { a: '1', b: '2' } },
      { title: 'msg.topic an array of names', variable: '', msg: { topic: ['c', 'a'] }, payload: { c: '3', a: '1' } },
      { title: 'msg.topic an array of one name', variable: '', msg: { topic: ['b'] }, payload: { b: '2' } },
    ];
    for (const c of reads) {
      test(`read: ${c.title} -> one message, payload an object`, async () => {
        sim = await startSimulator({ vars: { a: '1', b: '2', c: '3' } });
        const { n1, out } = await load({ type: 'tarvex-read', driver: 'drv', variable: c.variable }, sim.path);
        n1.receive({ ...c.msg, other: 7 });
        const msg = await out.next();
        assert.deepEqual(msg.payload, c.payload);
        assert.deepEqual(msg.topic, Object.keys(c.payload));
        assert.equal(msg.other, 7);
        const calls = (await sim.calls()).filter((call) => call.kind === 'read');
        assert.equal(calls.length, Object.keys(c.payload).length, 'one read per name, in one message');
      });
    }

    test('read: one name the driver refuses fails the whole message', async () => {
      sim = await startSimulator({ vars: { a: '1' } });
      const { n1, out, caught } = await load({ type: 'tarvex-read', driver: 'drv', variable: 'a, nope' }, sim.path);
      n1.receive({});
      const msg = await caught.next();
      assert.equal(msg.error.message, "Couldn't read nope");
      assert.equal(msg.error.cause.status, -2);
      assert.equal(out.seen.length, 0);
    });

    const writes = [
      { title: 'every entry, in key order', payload: { b: '2', a: 7, c: { x: [1] } },
        after: { a: '7', b: '2', c: '{"x":[1]}' }, order: ['b', 'a', 'c'] },
      { title: 'stops at the first failure and says which were written', payload: { b: 'B', ['n'.repeat(300)]: 'x', a: 'A' },
        after: { a: 'old', b: 'B' }, order: ['b'], status: -4, message: /^Couldn't write a value of 1 bytes to n+; written before it: b$/, written: ['b'] },
      { title: 'a first entry that fails: none written', payload: { ['n'.repeat(300)]: 'x', b: 'B' },
        after: { a: 'old', b: 'old' }, order: [], status: -4, message: /written before it: none$/, written: [] },
      { title: 'a value with a NUL: nothing written at all', payload: { b: 'B', a: 'x\0y' },
        after: { a: 'old', b: 'old' }, order: [], code: 'ERR_TARVEX_ARGS', message: /msg\.payload\.a holds a NUL|value of msg\.payload\.a/ },
      { title: 'an empty object', payload: {}, after: { a: 'old', b: 'old' }, order: [], code: 'ERR_TARVEX_ARGS', message: /empty object/ },
      { title: 'an entry undefined: nothing written at all', payload: { b: 'B', a: undefined },
        after: { a: 'old', b: 'old' }, order: [], code: 'ERR_TARVEX_ARGS', message: /^msg\.payload\.a cannot be written as text: undefined is no value$/ },
    ];
    for (const c of writes) {
      test(`write, no variable, msg.payload an object: ${c.title}`, async () => {
        sim = await startSimulator({ vars: { a: 'old', b: 'old' } });
        const { n1, out, caught } = await load({ type: 'tarvex-write', driver: 'drv', variable: '' }, sim.path);
        await sim.clearCalls();
        n1.receive({ payload: c.payload });
        if (c.message) {
          const msg = await caught.next();
          assert.match(msg.error.message, c.message);
          assert.equal(msg.error.cause.code, c.code || 'ERR_TARVEX_FAILED');
          if (c.status) assert.equal(msg.error.cause.status, c.status);
          if (c.written) assert.deepEqual(msg.error.cause.written, c.written);
          assert.equal(out.seen.length, 0);
        } else {
          const msg = await out.next();
          assert.deepEqual(msg.payload, c.payload);
        }
        // The library itself refuses a name too long: the driver never sees it.
        const writtenNames = (await sim.calls()).filter((call) => call.kind === 'write').map((call) => call.name);
        assert.deepEqual(writtenNames, c.order);
        for (const [name, value] of Object.entries(c.after)) assert.equal(await sim.get(name), value, name);
      });
    }
  });

  describe('the driver library cannot be loaded', () => {
    let real;
    before(() => {
      real = loading.requireTarvex;
    });
    after(() => {
      loading.requireTarvex = real;
    });
    const flow = (socket) => [
      driverNode(socket),
      { id: 'tab2', type: 'tab' },
      { id: 'r', z: 'f1', type: 'tarvex-read', driver: 'drv', variable: 'speed', wires: [['out']] },
      { id: 'w', z: 'f1', type: 'tarvex-watch', driver: 'drv', variables: 'speed', interval: 20, wires: [['out']] },
      { id: 'r2', z: 'tab2', type: 'tarvex-read', driver: 'drv', variable: 'speed', wires: [['out']] },
      { id: 'out', z: 'f1', type: 'helper' },
      { id: 'c1', z: 'f1', type: 'catch', scope: null, uncaught: false, wires: [['caught']] },
      { id: 'c2', z: 'tab2', type: 'catch', scope: null, uncaught: false, wires: [['caught']] },
      { id: 'caught', z: 'f1', type: 'helper' },
      { id: 'st1', z: 'f1', type: 'status', scope: null, wires: [['statuses']] },
      { id: 'statuses', z: 'f1', type: 'helper' },
    ];
    const dots = (node) => node.status.getCalls().filter((call) => call.thisValue === node).map((call) => call.args[0]);

    test('every node says so in one red line, a Catch node hears it once per deploy, the next deploy loads', async () => {
      const failure = loaderError();
      loading.requireTarvex = () => {
        throw failure;
      };
      sim = await startSimulator({ vars: { speed: '10' } });
      await helper.load(NODES, [{ id: 'f1', type: 'tab' }, ...flow(sim.path)]);
      const caught = collector(helper.getNode('caught'));
      const reported = await caught.next();
      assert.equal(reported.error.cause.code, 'TARVEX_LIBRARY_NOT_LOADED');
      assert.match(reported.error.message, /^cannot load tarvex: TARVEX_IPC_LIBRARY=\S+, which does not exist; fix: set TARVEX_IPC_LIBRARY to the full path/);
      assert.match(reported.error.cause.fix, /^set TARVEX_IPC_LIBRARY to the full path of the driver's libDUVA_IPC_NS_API\.so/);
      for (const id of ['r', 'w', 'r2']) {
        const last = dots(helper.getNode(id)).at(-1);
        assert.equal(last.fill, 'red', id);
        assert.ok(!last.text.includes('\n') && last.text.length < 250, `${id}: one short line: ${last.text}`);
        assert.match(last.text, /does not exist; fix: set TARVEX_IPC_LIBRARY/);
      }
      // Once per tab, not once per node: r and w share tab f1.
      await new Promise((resolve) => setTimeout(resolve, 100));
      const sources = caught.seen.map((m) => m.error.source.id);
      assert.equal(sources.length, 2, JSON.stringify(sources));
      assert.ok(sources.includes('r2') && (sources.includes('r') || sources.includes('w')), JSON.stringify(sources));
      // A message fails with the same error.
      helper.getNode('r').receive({ tag: 'mine' });
      const refused = await caught.next((m) => m.tag === 'mine');
      assert.equal(refused.error.cause.code, 'TARVEX_LIBRARY_NOT_LOADED');

      // The library is there now: a full deploy loads it.
      loading.requireTarvex = real;
      await helper.unload();
      await helper.load(NODES, [{ id: 'f1', type: 'tab' }, ...flow(sim.path)]);
      const statuses = collector(helper.getNode('statuses'));
      await statuses.next((m) => m.status.source.id === 'r' && m.status.text === 'connected', 'r connected');
      const out = collector(helper.getNode('out'));
      helper.getNode('r').receive({});
      assert.equal((await out.next((m) => m.topic === 'speed' && !('previous' in m))).payload, '10');
    });

    test('a deploy of changed nodes only tries the load again', async () => {
      loading.requireTarvex = () => {
        throw loaderError();
      };
      sim = await startSimulator({ vars: { speed: '10' } });
      const nodes = [{ id: 'f1', type: 'tab' }, ...flow(sim.path)];
      await helper.load(NODES, nodes);
      await collector(helper.getNode('caught')).next();
      loading.requireTarvex = real;
      const changed = nodes.map((n) => (n.id === 'r' ? { ...n, name: 'renamed' } : n));
      await helper._redNodes.setFlows(changed, {}, 'nodes');
      const statuses = collector(helper.getNode('statuses'));
      // The nodes left running hear of it too: the watch reads again.
      await statuses.next((m) => m.status.source.id === 'w' && m.status.text === 'connected', 'w connected');
      const out = collector(helper.getNode('out'));
      helper.getNode('r').receive({});
      await out.next((m) => m.topic === 'speed' && m.payload === '10' && !('previous' in m));
      // The watch, not redeployed, begins its watch on the new client.
      const seen = await out.next((m) => m.topic === 'speed' && 'previous' in m, 'a change from the watch');
      assert.equal(seen.payload, '10');
    });
  });

  describe('the tarvex package is not installed', () => {
    const real = { tarvex: loading.requireTarvex, constants: loading.requireConstants };
    const missing = (name) => () => {
      throw Object.assign(new Error(`Cannot find module '${name}'\nRequire stack:\n- ${__filename}`), { code: 'MODULE_NOT_FOUND' });
    };
    after(() => {
      loading.requireTarvex = real.tarvex;
      loading.requireConstants = real.constants;
    });

    // Without its constants the settings have no bounds: the missing package
    // is the problem shown, not a setting; once installed, a deploy of changed
    // nodes holds them to its bounds.
    test('the nodes say so, whatever the settings, and the next deploy holds the settings to its bounds', async () => {
      loading.requireTarvex = missing('tarvex');
      loading.requireConstants = missing('tarvex/constants');
      sim = await startSimulator({ vars: { speed: '10' } });
      const nodes = [
        { id: 'f1', type: 'tab' },
        driverNode(sim.path),
        { id: 'long', type: 'tarvex-driver', socket: `/tmp/${'x'.repeat(195)}`, timeout: 2000 },
        { id: 'r', z: 'f1', type: 'tarvex-read', driver: 'drv', variable: 'speed', wires: [['out']] },
        { id: 'r2', z: 'f1', type: 'tarvex-read', driver: 'long', variable: 'speed', wires: [['out']] },
        { id: 'w', z: 'f1', type: 'tarvex-watch', driver: 'drv', variables: 'speed', interval: 20, wires: [['out']] },
        { id: 'out', z: 'f1', type: 'helper' },
        { id: 'st1', z: 'f1', type: 'status', scope: null, wires: [['statuses']] },
        { id: 'statuses', z: 'f1', type: 'helper' },
      ];
      await helper.load(NODES, nodes);
      for (const id of ['drv', 'long']) {
        const { problem } = helper.getNode(id);
        assert.equal(problem && problem.code, 'TARVEX_NOT_INSTALLED', id);
        assert.match(problem.message, /^cannot load tarvex: the tarvex package is not installed; fix: npm install tarvex/);
      }

      loading.requireTarvex = real.tarvex;
      loading.requireConstants = real.constants;
      const changed = nodes.map((n) => (n.id === 'r' || n.id === 'r2' ? { ...n, name: 'renamed' } : n));
      await helper._redNodes.setFlows(changed, {}, 'nodes');
      const statuses = collector(helper.getNode('statuses'));
      await statuses.next((m) => m.status.source.id === 'w' && m.status.text === 'connected', 'w connected');
      // r2 took its driver's state while the deploy made it.
      const r2 = helper.getNode('r2');
      const shown = r2.status.getCalls().filter((call) => call.thisValue === r2).map((call) => call.args[0]).at(-1);
      assert.match(shown.text, /^failed: socket must be a path of 1 to 107 bytes without NUL, not "\/tmp\/x+"$/);
      const out = collector(helper.getNode('out'));
      await out.next((m) => m.topic === 'speed' && 'previous' in m, 'a change from the watch');
    });
  });

  describe('the opt-in queue while the driver is away', () => {
    // A watch makes the client notice the stop; the queue is on the driver.
    async function away(t, queue) {
      const socket = linkedSocket(t.defer);
      sim = await startSimulator({ vars: { speed: '1' } });
      socket.pointTo(sim.path);
      await helper.load(NODES, onTab([
        driverNode(socket.path, queue),
        { id: 'w', type: 'tarvex-watch', driver: 'drv', variables: 'speed', interval: 20, wires: [[]] },
        { id: 'n1', type: 'tarvex-write', driver: 'drv', variable: '', wires: [['out']] },
        { id: 'out', type: 'helper' },
        { id: 'c1', type: 'catch', scope: ['n1'], uncaught: false, wires: [['caught']] },
        { id: 'caught', type: 'helper' },
        { id: 'st1', type: 'status', scope: ['w'], wires: [['statuses']] },
        { id: 'statuses', type: 'helper' },
      ]));
      const statuses = collector(helper.getNode('statuses'));
      await statuses.next(isStatus('connected'), 'connected');
      await sim.stop();
      await statuses.next(isStatus('reconnecting'), 'reconnecting');
      return { socket, n1: helper.getNode('n1'), out: collector(helper.getNode('out')), caught: collector(helper.getNode('caught')) };
    }

    test('off by default: a call fails at once', async (t) => {
      const { n1, caught } = await away(t, {});
      n1.receive({ topic: 'speed', payload: '2' });
      assert.equal((await caught.next()).error.cause.code, 'ERR_TARVEX_NOT_CONNECTED');
    });

    test('on: calls wait, go out in order once the driver is back; one too many is dropped and reported', async (t) => {
      const { socket, n1, out, caught } = await away(t, { queueSize: 2, queueAge: 60000 });
      n1.receive({ topic: 'speed', payload: 'first' });
      n1.receive({ topic: 'speed', payload: 'second' });
      n1.receive({ topic: 'speed', payload: 'third', tag: 'dropped' });
      const dropped = await caught.next();
      assert.equal(dropped.tag, 'dropped');
      assert.equal(dropped.error.cause.code, 'ERR_TARVEX_QUEUE');
      assert.equal(dropped.error.message, 'dropped: 2 calls were already waiting for the driver');
      assert.equal(out.seen.length, 0);
      sim = await startSimulator({ vars: { speed: '1' } });
      socket.pointTo(sim.path);
      await out.next((m) => m.payload === 'second');
      assert.deepEqual(out.seen.map((m) => m.payload), ['first', 'second']);
      assert.equal(await sim.get('speed'), 'second');
      assert.equal(caught.seen.length, 1);
    });

    test('on: a call that waits longer than the age is dropped and reported', async (t) => {
      const { n1, caught } = await away(t, { queueSize: 5, queueAge: 50 });
      n1.receive({ topic: 'speed', payload: 'late' });
      const dropped = await caught.next();
      assert.equal(dropped.error.message, 'dropped: waited 50 ms for the driver');
    });
  });

  test('a node\'s own failure shows until its next success or the driver\'s next state, whichever is first', async (t) => {
    const socket = linkedSocket(t.defer);
    sim = await startSimulator({ vars: { speed: '1' } });
    socket.pointTo(sim.path);
    await helper.load(NODES, onTab([
      driverNode(socket.path),
      { id: 'w', type: 'tarvex-watch', driver: 'drv', variables: 'speed, mode', interval: 20, wires: [['out']] },
      { id: 'r', type: 'tarvex-read', driver: 'drv', variable: '', wires: [['out']] },
      { id: 'wr', type: 'tarvex-write', driver: 'drv', variable: 'speed', wires: [['out']] },
      { id: 'out', type: 'helper' },
      { id: 'st1', type: 'status', scope: null, wires: [['statuses']] },
      { id: 'statuses', type: 'helper' },
    ]));
    const statuses = collector(helper.getNode('statuses'));
    const last = new Map();
    helper.getNode('statuses').on('input', (m) => last.set(m.status.source.id, m.status.text));
    const of = (id, text) => statuses.next((m) => m.status.source.id === id && m.status.text.startsWith(text), `${id}: ${text}`);
    await Promise.all(['w', 'r', 'wr'].map((id) => of(id, 'connected')));
    // Two own failures: the watch's mode does not exist, the read's name neither.
    await of('w', "failed: Couldn't read mode (status -2)");
    helper.getNode('r').receive({ topic: 'nope' });
    await of('r', "failed: Couldn't read nope (status -2)");
    statuses.clear();

    // The driver goes: its state wins over both old failures, on every node.
    await sim.stop();
    for (const id of ['w', 'r', 'wr']) await of(id, 'reconnecting (attempt');
    // A call while away is the driver's trouble, not the node's own.
    helper.getNode('r').receive({ topic: 'speed' });
    await new Promise((resolve) => setTimeout(resolve, 50));
    assert.match(last.get('r'), /^(lost|reconnecting)/);

    sim = await startSimulator({ vars: { speed: '2' } });
    socket.pointTo(sim.path);
    for (const id of ['w', 'r', 'wr']) await of(id, 'connected');
    // The read fails, then succeeds: its own failure lasts until then.
    statuses.clear();
    helper.getNode('r').receive({ topic: 'nope' });
    await of('r', 'failed:');
    helper.getNode('r').receive({ topic: 'speed' });
    await of('r', 'connected');
    assert.equal(last.get('wr'), 'connected');
  });

  test('the status dots follow the driver across a stop and a restart', async (t) => {
    const socket = linkedSocket(t.defer);
    sim = await startSimulator({ vars: { speed: '1' } });
    socket.pointTo(sim.path);
    const { out, statuses } = await load({ type: 'tarvex-watch', driver: 'drv', variables: 'speed', interval: 20 }, socket.path);
    await out.next((m) => m.payload === '1');
    statuses.clear();

    await sim.stop();
    const lost = await statuses.next(isStatus('lost:'), 'lost status');
    assert.equal(lost.status.fill, 'red');
    const retrying = await statuses.next(isStatus('reconnecting (attempt'), 'reconnecting status');
    assert.equal(retrying.status.fill, 'yellow');

    sim = await startSimulator({ vars: { speed: '2' } });
    socket.pointTo(sim.path);
    const back = await statuses.next(isStatus('connected'), 'connected again');
    assert.deepEqual(back.status, { fill: 'green', shape: 'dot', text: 'connected', source: back.status.source });
    // The watch carries on over the new connection.
    const msg = await out.next((m) => m.payload === '2');
    assert.equal(msg.previous, '1');
  });

  test('redeploys leave no thread, descriptor or timer behind', async () => {
    sim = await startSimulator({ vars: { speed: '1' } });
    const flow = onTab([
      driverNode(sim.path),
      { id: 'w', type: 'tarvex-watch', driver: 'drv', variables: 'speed', interval: 5, wires: [['out']] },
      { id: 'r', type: 'tarvex-read', driver: 'drv', variable: 'speed', wires: [['out']] },
      { id: 'out', type: 'helper' },
    ]);
    const cycle = async () => {
      await helper.load(NODES, flow);
      const out = collector(helper.getNode('out'));
      await out.next((m) => m.payload === '1');
      helper.getNode('r').receive({});
      await out.next((m) => m.payload === '1' && m.previous === undefined && out.seen.length >= 2);
      await helper.unload();
    };
    await cycle(); // lets Node-RED and the addon make what they keep for good
    const before = held();
    for (let i = 0; i < 5; i++) await cycle();
    assert.deepEqual(await heldOnceSettled(before), before);
  });

  test('redeploying a watch alone ends its loop and keeps the driver', async () => {
    sim = await startSimulator({ vars: { speed: '1' } });
    const flow = (interval) => onTab([
      driverNode(sim.path),
      { id: 'w', type: 'tarvex-watch', driver: 'drv', variables: 'speed', interval, wires: [['out']] },
      { id: 'out', type: 'helper' },
    ]);
    await helper.load(NODES, flow(5));
    await collector(helper.getNode('out')).next((m) => m.payload === '1');
    const client = helper.getNode('drv').client;
    const before = held();
    for (const interval of [6, 7, 8]) {
      // The runtime's own call: the helper's setFlows gives the start only 300 ms.
      await helper._redNodes.setFlows(flow(interval), {}, 'nodes');
      await collector(helper.getNode('out')).next((m) => m.payload === '1');
    }
    assert.equal(helper.getNode('drv').client, client, 'the driver was not restarted');
    assert.deepEqual(await heldOnceSettled(before), before);
  });

  test('a running client holds one thread, and its stop gives it back', async () => {
    sim = await startSimulator();
    const idle = threads();
    await helper.load(NODES, onTab([driverNode(sim.path), { id: 'st1', type: 'status', scope: null, wires: [['s']] },
      { id: 'r', type: 'tarvex-read', driver: 'drv', variable: 'x', wires: [[]] }, { id: 's', type: 'helper' }]));
    await collector(helper.getNode('s')).next(isStatus('connected'));
    assert.ok(threads() > idle, 'the connection has a thread of its own');
    await helper.unload();
    assert.equal((await heldOnceSettled({ threads: idle })).threads, idle);
  });
});
