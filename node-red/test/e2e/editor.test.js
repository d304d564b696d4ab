'use strict';
// Node-RED's editor in headless Chromium: the nodes in the palette, the
// driver's dialog and its validation, the help text. Screenshots go to
// build/node-red-e2e/.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { startSimulator } = require('tarvex/testing');
const { startNodeRed, deploy, exampleFlow, OUTPUT, BOUND_MS } = require('./node-red');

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
  before(async () => {
    fs.mkdirSync(OUTPUT, { recursive: true });
    sim = await startSimulator({ vars: { speed: '10' } });
    red = await startNodeRed();
    await deploy(red, exampleFlow('read-and-write', sim.path));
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
    assert.equal(await socket.inputValue(), sim.path);
    assert.equal(await timeout.inputValue(), '2000');

    const cases = [
      { field: timeout, value: 'abc', valid: false },
      { field: timeout, value: '0', valid: false },
      { field: timeout, value: '2.5', valid: false },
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

  it('shows the help text', async () => {
    await page.evaluate(() => RED.sidebar.help.show('tarvex-read'));
    const help = page.locator('.red-ui-help');
    await help.getByText("Reads one of the tarvex driver's variables").first().waitFor();
    for (const heading of ['Inputs', 'Outputs', 'Details']) {
      await help.locator('h3', { hasText: heading }).first().waitFor();
    }
    await page.screenshot({ path: path.join(OUTPUT, 'help.png') });
  });
});
