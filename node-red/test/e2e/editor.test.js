'use strict';
// Node-RED's editor in headless Chromium: the nodes in the palette, the
// status dots across a driver restart, the dialogs in the message catalogs'
// words and their validation, the help text. Screenshots go to
// build/node-red-e2e/.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { startSimulator } = require('tarvex/testing');
const os = require('os');
const { startNodeRed, api, deploy, exampleFlow, OUTPUT, BOUND_MS, PACKAGE } = require('./node-red');

const catalog = (node) => JSON.parse(fs.readFileSync(path.join(PACKAGE, 'nodes', 'locales', 'en-US', `${node}.json`), 'utf8'))[node];
const WRITE = 'a1e0c0de00000003';

// An edit dialog slides in from the right: the screenshot waits until the
// top one's buttons are all in view and stay where they are.
async function trayInView(page) {
  await page.waitForFunction(() => {
    const trays = document.querySelectorAll('.red-ui-tray');
    const tray = trays[trays.length - 1];
    if (!tray) return false;
    const { left, right } = tray.getBoundingClientRect();
    const still = window.__trayLeft === left;
    window.__trayLeft = left;
    return still && left >= 0 && right <= window.innerWidth;
  }, undefined, { polling: 100 });
}

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const READ = 'a1e0c0de00000006';
// playwright-core runs on Node 20 and later only.
const skip = (Number(process.versions.node.split('.')[0]) < 20 && `playwright-core needs Node 20, this is ${process.version}`) ||
  (!fs.existsSync(CHROMIUM) && `no browser at ${CHROMIUM}`);

describe('the editor in a browser', { skip }, () => {
  let sim;
  let red;
  let browser;
  let page;
  let dir;
  // The driver's socket is a link to the current simulator's, so that a
  // driver can be stopped and another started at the same path.
  const pointTo = (target) => {
    fs.symlinkSync(target, path.join(dir, 'next.uds'));
    fs.renameSync(path.join(dir, 'next.uds'), path.join(dir, 'driver.uds'));
  };
  before(async () => {
    fs.mkdirSync(OUTPUT, { recursive: true });
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-nr-editor-'));
    sim = await startSimulator({ vars: { speed: '10' } });
    pointTo(sim.path);
    red = await startNodeRed();
    await deploy(red, exampleFlow('read-and-write', path.join(dir, 'driver.uds')));
    const { chromium } = require('playwright-core');
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      timeout: BOUND_MS,
      // Run as root in a container: no sandbox, no GPU, no small /dev/shm.
      args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
    });
    page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    page.setDefaultTimeout(BOUND_MS);
    await page.goto(`${red.url}/`);
  });
  after(async () => {
    if (browser) await browser.close();
    if (red) await red.stop();
    if (sim) await sim.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  it('shows the nodes in the palette and the flow with its status dots', async () => {
    for (const type of ['tarvex-read', 'tarvex-write', 'tarvex-watch']) {
      await page.locator(`.red-ui-palette-node[data-palette-type="${type}"]`).waitFor();
    }
    // A configuration node has no palette entry: the editor knows it as such.
    assert.equal(await page.evaluate(() => RED.nodes.getType('tarvex-driver').category), 'config');
    await page.locator(`[id="${READ}"] .red-ui-flow-node-status-label`, { hasText: 'connected' }).waitFor();
    // The palette filtered down to the tarvex category, for the screenshot.
    const filter = page.locator('#red-ui-palette-search input');
    await filter.fill('tarve');
    await filter.press('x'); // the palette filters on key strokes
    await page.locator('.red-ui-palette-node[data-palette-type="inject"]').waitFor({ state: 'hidden' });
    await page.locator('.red-ui-palette-node[data-palette-type="tarvex-watch"]').waitFor();
    await page.waitForFunction(() => $(':animated').length === 0); // the categories fold with jQuery
    await page.screenshot({ path: path.join(OUTPUT, 'flow.png') });
    // The palette and the flow alone: the picture in docs/node-red.md.
    await page.screenshot({ path: path.join(OUTPUT, 'flow-small.png'), clip: { x: 0, y: 48, width: 820, height: 300 } });
  });

  it('shows the status dots following the driver across a restart', async () => {
    const dot = (id, text) => page.locator(`[id="${id}"] .red-ui-flow-node-status-label`, { hasText: text });
    await dot(READ, 'connected').waitFor();
    await sim.stop();
    // The client learns of it from its next call: a read.
    await api(red, 'POST', '/inject/a1e0c0de00000005');
    for (const id of [READ, WRITE]) await dot(id, /^(lost|reconnecting)/).waitFor();
    await dot(READ, 'reconnecting (attempt').waitFor();
    // The ring is the driver's state: yellow while reconnecting, on every node.
    const ring = page.locator(`[id="${WRITE}"] .red-ui-flow-node-status-ring-yellow`);
    await ring.waitFor();
    await page.screenshot({ path: path.join(OUTPUT, 'restart-away.png'), clip: { x: 0, y: 48, width: 820, height: 300 } });
    sim = await startSimulator({ vars: { speed: '11' } });
    pointTo(sim.path);
    for (const id of [READ, WRITE]) await dot(id, 'connected').waitFor();
    await page.locator(`[id="${READ}"] .red-ui-flow-node-status-dot-green`).waitFor();
    await page.screenshot({ path: path.join(OUTPUT, 'restart-back.png'), clip: { x: 0, y: 48, width: 820, height: 300 } });
  });

  it('speaks the message catalogs\' words: dialogs, palette and port labels', async () => {
    const read = catalog('tarvex-read');
    const driver = catalog('tarvex-driver');
    assert.equal((await page.locator('.red-ui-palette-node[data-palette-type="tarvex-read"] .red-ui-palette-label').innerText()).trim(),
      read.paletteLabel);
    const labels = await page.evaluate((id) => {
      const n = RED.nodes.node(id);
      return { output: n._def.outputLabels.call(n, 0) };
    }, READ);
    assert.equal(labels.output, read.label.output);

    await page.evaluate((id) => RED.editor.edit(RED.nodes.node(id)), READ);
    const variable = page.locator('#node-input-variable');
    await variable.waitFor();
    assert.equal((await page.locator('label[for="node-input-variable"]').innerText()).trim(), read.label.variable);
    assert.equal((await page.locator('label[for="node-input-driver"]').innerText()).trim(), read.label.driver);
    assert.equal(await variable.getAttribute('placeholder'), read.placeholder.variable);
    await trayInView(page);
    await page.screenshot({ path: path.join(OUTPUT, 'read-dialog.png') });
    await page.locator('#node-input-btn-driver-edit, #node-input-lookup-driver').click();
    await page.locator('#node-config-input-socket').waitFor();
    for (const [field, words] of [['socket', driver.label.socket], ['timeout', driver.label.timeout], ['queueSize', driver.label.queue]]) {
      assert.equal((await page.locator(`label[for="node-config-input-${field}"]`).innerText()).trim(), words);
    }
    assert.equal((await page.locator('label[for="node-config-input-queueAge"]').innerText()).trim(), driver.label.queueAge);
    assert.equal(await page.locator('#node-config-input-queueSize').getAttribute('placeholder'), driver.placeholder.queueSize);
    await trayInView(page);
    await page.screenshot({ path: path.join(OUTPUT, 'driver-dialog-words.png') });
    await page.locator('#node-config-dialog-cancel').click();
    await page.locator('#node-dialog-cancel').click();
    await variable.waitFor({ state: 'detached' });
  });

  it('opens the driver dialog and validates its fields', async () => {
    await page.evaluate((id) => RED.editor.edit(RED.nodes.node(id)), READ);
    const variable = page.locator('#node-input-variable');
    await variable.waitFor();
    assert.equal(await variable.inputValue(), 'speed');
    // The pencil next to the driver: its id differs between Node-RED 3 and 4.
    await page.locator('#node-input-btn-driver-edit, #node-input-lookup-driver').click();
    const socket = page.locator('#node-config-input-socket');
    const timeout = page.locator('#node-config-input-timeout');
    await socket.waitFor();
    assert.equal(await socket.inputValue(), path.join(dir, 'driver.uds'));
    assert.equal(await timeout.inputValue(), '2000');

    const cases = [
      { field: timeout, value: 'abc', valid: false },
      { field: timeout, value: '0', valid: false },
      { field: timeout, value: '2.5', valid: false },
      // Decimal digits alone, as the runtime takes them.
      { field: timeout, value: '0x10', valid: false },
      { field: timeout, value: '1e3', valid: false },
      { field: timeout, value: ' 100', valid: false },
      { field: timeout, value: '1500', valid: true },
      { field: socket, value: '', valid: false },
      { field: socket, value: `/tmp/${'s'.repeat(120)}.uds`, valid: false },
      { field: socket, value: '/run/tarvex/IPC_NS_Socket.uds', valid: true },
    ];
    for (const c of cases) {
      await c.field.fill(c.value);
      await c.field.dispatchEvent('change');
      const marked = await c.field.evaluate((el) => el.classList.contains('input-error'));
      assert.equal(marked, !c.valid, `${c.value}: ${c.valid ? 'accepted' : 'refused'}`);
    }
    await timeout.fill('x');
    await timeout.dispatchEvent('change');
    await page.screenshot({ path: path.join(OUTPUT, 'driver-dialog.png') });
    await page.locator('#node-config-dialog-cancel').click();
    await page.locator('#node-dialog-cancel').click();
    await socket.waitFor({ state: 'detached' });
    await variable.waitFor({ state: 'detached' });
  });

  it('offers a new driver the default socket, from tarvex/constants through the driver\'s settings', async () => {
    const constants = require('tarvex/constants');
    const settings = await page.evaluate(() => [RED.settings.tarvexDriverDefaultSocket, RED.settings.tarvexDriverSocketMaxBytes,
      RED.settings.tarvexDriverMaxTimerMs, RED.settings.tarvexDriverNameMaxBytes]);
    assert.deepEqual(settings, [constants.DEFAULT_SOCKET, constants.SOCKET_PATH_MAX_BYTES, constants.MAX_TIMER_MS, constants.NAME_MAX_BYTES]);
    await page.evaluate((id) => RED.editor.edit(RED.nodes.node(id)), READ);
    const variable = page.locator('#node-input-variable');
    await variable.waitFor();
    // The plus beside the driver (Node-RED 4), or "Add new tarvex-driver..." and the pencil (3).
    const add = page.locator('#node-input-btn-driver-add');
    if (await add.count() > 0) await add.click();
    else {
      await page.locator('#node-input-driver').selectOption('_ADD_');
      await page.locator('#node-input-lookup-driver').click();
    }
    const socket = page.locator('#node-config-input-socket');
    await socket.waitFor();
    assert.equal(await socket.inputValue(), constants.DEFAULT_SOCKET);
    assert.equal(await socket.getAttribute('placeholder'), constants.DEFAULT_SOCKET);
    await trayInView(page);
    await page.screenshot({ path: path.join(OUTPUT, 'driver-dialog-new.png') });
    const longest = `/${'s'.repeat(constants.SOCKET_PATH_MAX_BYTES - 1)}`;
    for (const [value, valid] of [[longest, true], [`${longest}s`, false]]) {
      await socket.fill(value);
      await socket.dispatchEvent('change');
      assert.equal(await socket.evaluate((el) => el.classList.contains('input-error')), !valid, `${value.length} bytes`);
    }
    await page.locator('#node-config-dialog-cancel').click();
    await page.locator('#node-dialog-cancel').click();
    await socket.waitFor({ state: 'detached' });
    await variable.waitFor({ state: 'detached' });
  });

  it('shows the help text', async () => {
    await page.evaluate(() => RED.sidebar.help.show('tarvex-read'));
    const help = page.locator('.red-ui-help');
    // The help comes from locales/en-US/tarvex-read.html alone.
    await help.getByText("Reads the tarvex driver's variables for each message").first().waitFor();
    for (const heading of ['Inputs', 'Outputs', 'Details']) {
      await help.locator('h3', { hasText: heading }).first().waitFor();
    }
    await page.screenshot({ path: path.join(OUTPUT, 'help.png') });
  });
});
