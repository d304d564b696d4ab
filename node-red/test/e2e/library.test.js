'use strict';
// A device whose driver library is not there yet: Node-RED with
// TARVEX_IPC_LIBRARY naming a file that does not exist. The package's four
// types register, a flow of core nodes beside ours runs, ours show a red
// status and a Catch node gets the error; once the library is there, the
// next deploy connects.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { startSimulator } = require('tarvex/testing');
const { startNodeRed, api, deploy, comms, ROOT, OUTPUT, BOUND_MS } = require('./node-red');

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
// playwright-core runs on Node 20 and later only.
const noBrowser = (Number(process.versions.node.split('.')[0]) < 20 && `playwright-core needs Node 20, this is ${process.version}`) ||
  (!fs.existsSync(CHROMIUM) && `no browser at ${CHROMIUM}`);

const LIBRARY = 'libDUVA_IPC_NS_API.so';

function flows(socket) {
  return [
    { id: 'tab-core', type: 'tab', label: 'core only' },
    { id: 'core-inject', x: 140, y: 60, z: 'tab-core', type: 'inject', name: 'tick', props: [{ p: 'payload' }], payload: 'tick', payloadType: 'str',
      repeat: '', crontab: '', once: true, onceDelay: 0.1, topic: '', wires: [['core-change']] },
    { id: 'core-change', x: 320, y: 60, z: 'tab-core', type: 'change', name: '', rules: [{ t: 'set', p: 'payload', pt: 'msg', to: 'tock', tot: 'str' }],
      wires: [['core-debug']] },
    { id: 'core-debug', x: 500, y: 60, z: 'tab-core', type: 'debug', name: 'core', active: true, tosidebar: true, console: false, complete: 'true', targetType: 'full', wires: [] },

    { id: 'tab-ours', type: 'tab', label: 'tarvex' },
    { id: 'ours-inject', x: 130, y: 60, z: 'tab-ours', type: 'inject', name: 'read', props: [], repeat: '', crontab: '', once: false, wires: [['ours-read']] },
    { id: 'ours-read', x: 320, y: 60, z: 'tab-ours', type: 'tarvex-read', name: '', driver: 'ours-driver', variable: 'speed', wires: [['ours-value']] },
    { id: 'ours-watch', x: 320, y: 140, z: 'tab-ours', type: 'tarvex-watch', name: '', driver: 'ours-driver', variables: 'speed', interval: 50, wires: [[]] },
    { id: 'ours-value', x: 540, y: 60, z: 'tab-ours', type: 'debug', name: 'value', active: true, tosidebar: true, console: false, complete: 'true', targetType: 'full', wires: [] },
    { id: 'ours-catch', x: 320, y: 220, z: 'tab-ours', type: 'catch', name: '', scope: null, uncaught: false, wires: [['ours-error']] },
    { id: 'ours-error', x: 540, y: 220, z: 'tab-ours', type: 'debug', name: 'error', active: true, tosidebar: true, console: false, complete: 'error', targetType: 'msg', wires: [] },
    { id: 'ours-driver', type: 'tarvex-driver', name: '', socket, timeout: 2000 },
  ];
}

describe('Node-RED on a device without the driver library', () => {
  let sim;
  let red;
  let events;
  let dir;
  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-nr-lib-'));
    sim = await startSimulator({ vars: { speed: '10' } });
    red = await startNodeRed({ env: { TARVEX_IPC_LIBRARY: path.join(dir, LIBRARY) } });
    events = await comms(red);
  });
  after(async () => {
    if (events) events.close();
    if (red) await red.stop();
    if (sim) await sim.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  it('registers the four types, runs the core flow, shows the problem on our nodes and tells the Catch node', async () => {
    const nodes = await api(red, 'GET', '/nodes', undefined, { accept: 'application/json' });
    const ours = nodes.filter((set) => set.module === 'node-red-contrib-tarvex');
    assert.deepEqual(ours.flatMap((set) => set.types).sort(), ['tarvex-driver', 'tarvex-read', 'tarvex-watch', 'tarvex-write']);
    assert.ok(ours.every((set) => set.enabled && !set.err), JSON.stringify(ours));

    await deploy(red, flows(sim.path));
    assert.equal((await events.debug('core')).payload, 'tock');
    const missing = path.join(dir, LIBRARY);
    for (const id of ['ours-read', 'ours-watch']) {
      const event = await events.next((e) => e.topic === `status/${id}` && e.data.fill === 'red', `red status of ${id}`);
      assert.equal(event.data.text, `TARVEX_IPC_LIBRARY=${missing}, which does not exist; ` +
        `fix: set TARVEX_IPC_LIBRARY to the full path of the driver's ${LIBRARY} for x86-64`);
    }
    const error = await events.debug('error');
    assert.equal(error.cause.code, 'TARVEX_LIBRARY_NOT_LOADED');
    assert.match(error.message, /^cannot load tarvex: .* which does not exist; fix: /);
    // Once per deploy: one report for the tab, not one per node.
    await api(red, 'POST', '/inject/ours-inject');
    const reports = () => events.seen.filter((e) => e.topic === 'debug' && e.data.name === 'error');
    await events.next(() => reports().length >= 2, 'the refused message');
    const refused = JSON.parse(reports()[1].data.msg);
    assert.equal(refused.cause.code, 'TARVEX_LIBRARY_NOT_LOADED');
    assert.equal(refused.source.id, 'ours-read');
    assert.equal(reports().length, 2, JSON.stringify(reports().map((e) => e.data.msg)));
  });

  it('shows the red status under our nodes in the editor', { skip: noBrowser }, async () => {
    const { chromium } = require('playwright-core');
    const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, timeout: BOUND_MS,
      args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'] });
    try {
      const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
      page.setDefaultTimeout(BOUND_MS);
      await page.goto(`${red.url}/#flow/tab-ours`);
      await page.locator('[id="ours-read"] .red-ui-flow-node-status-dot-red').waitFor();
      const text = await page.locator('[id="ours-read"] .red-ui-flow-node-status-label').textContent(); // an SVG text
      assert.match(text, /which does not exist; fix: /);
      fs.mkdirSync(OUTPUT, { recursive: true });
      await page.screenshot({ path: path.join(OUTPUT, 'no-library.png') });
    } finally {
      await browser.close();
    }
  });

  it('connects on the next deploy once the library is there', async () => {
    fs.copyFileSync(path.join(ROOT, 'build', LIBRARY), path.join(dir, LIBRARY));
    events.seen.length = 0;
    await deploy(red, flows(sim.path));
    await events.status('ours-read', 'connected');
    await events.status('ours-watch', 'connected');
    await api(red, 'POST', '/inject/ours-inject');
    const value = await events.debug('value');
    assert.equal(value.payload, '10');
    assert.ok(!events.seen.some((e) => e.topic === 'debug' && e.data.name === 'error'), 'no error this time');
  });
});
