'use strict';
// tarvex ui's page in Debian's headless Chromium against tarvexd: the table
// follows the daemon, a ramping value is charted, two values share a chart,
// pause holds the page still, a value set on the page reaches the daemon,
// and the export is a recording. Screenshots go to build/ui-screenshots/.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const paths = require('./support/paths');
const { startSimulator } = require('./support/simulator');
const { Running } = require('./support/command');
const { request } = require('./support/sse');
const { until } = require('./support/wait');
const { ControlConnection } = require('../../lib/control/connection');
const { readRecording } = require('../../lib/recording');

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const OUTPUT = path.join(paths.buildDir, 'ui-screenshots');
const BOUND_MS = 30000;
const hasPlaywright = (() => {
  try {
    require.resolve('playwright-core');
    return true;
  } catch {
    return false;
  }
})();
// playwright-core runs on Node 20 and later; under emulation the browser is not the point.
const skip = (Number(process.versions.node.split('.')[0]) < 20 && `playwright-core needs Node 20, this is ${process.version}`) ||
  (process.env.TARVEX_NODE && 'an emulated Node: the page is tested on the host') ||
  (process.env.LD_PRELOAD && 'sanitizer runtimes are preloaded, which the browser was not built with') ||
  (!hasPlaywright && 'playwright-core is not installed') ||
  (!fs.existsSync(CHROMIUM) && `no browser at ${CHROMIUM}`);

describe('the page in a browser', { skip }, () => {
  let sim;
  let ui;
  let url;
  let browser;
  let page;
  let feeding;
  let control;
  let tick = 0;
  before(async () => {
    fs.mkdirSync(OUTPUT, { recursive: true });
    sim = await startSimulator({ vars: { ramp: '0', wave: '50', mode: 'auto', label: 'pump 1' } });
    ui = new Running(['ui', '--socket', sim.path, '--interval', '50', '--allow-write', 'ramp', 'wave', 'mode', 'label']);
    url = (await ui.waitFor(() => /^(http:\/\/\S+)\n/.exec(ui.out), 'the URL'))[1];
    // A ramp and a wave, twenty steps a second, for as long as the tests run.
    control = new ControlConnection(sim.controlPath);
    feeding = setInterval(() => {
      tick++;
      control.send(`set ramp ${tick}`).catch(() => {});
      control.send(`set wave ${Math.round(50 + 40 * Math.sin(tick / 6))}`).catch(() => {});
    }, 50);
    const { chromium } = require('playwright-core');
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, timeout: BOUND_MS, args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'] });
    page = await browser.newPage({ viewport: { width: 1280, height: 760 }, acceptDownloads: true });
    page.setDefaultTimeout(BOUND_MS);
    page.errors = [];
    page.on('pageerror', (error) => page.errors.push(error.message));
    page.on('console', (m) => m.type() === 'error' && page.errors.push(m.text()));
    await page.goto(`${url}#charts=ramp|ramp,wave`);
  });
  after(async () => {
    clearInterval(feeding);
    control?.close();
    if (browser) await browser.close();
    if (ui) await ui.stop();
    if (sim) await sim.stop();
  });

  const cell = (name, kind) => page.locator(`tr[data-name="${name}"] td.${kind}`);
  const rampShown = async () => Number(await cell('ramp', 'value').textContent());

  it('shows every variable with its value and when it changed, following the daemon', async () => {
    await page.locator('#status', { hasText: 'live' }).waitFor();
    assert.equal(await page.locator('#variables tbody tr').count(), 4);
    assert.equal(await cell('label', 'value').textContent(), 'pump 1');
    const first = await rampShown();
    await page.waitForFunction((n) => Number(document.querySelector('tr[data-name="ramp"] td.value').textContent) > n + 10, first);
    assert.match(await cell('ramp', 'changed').textContent(), /s ago/);
    await sim.fail('mode', -2);
    await cell('mode', 'value').filter({ hasText: 'failed (status -2)' }).waitFor();
    await sim.fail('mode', null);
    await cell('mode', 'value').filter({ hasText: 'auto' }).waitFor();
    // Only numbers can be charted.
    assert.equal(await page.locator('tr[data-name="label"] td.chart input').isDisabled(), true);
    await page.locator('#variables').screenshot({ path: path.join(OUTPUT, 'table.png') });
  });

  it('charts a ramping value, and two values in one chart', async () => {
    const charts = page.locator('#charts > .chart');
    assert.equal(await charts.count(), 2);
    await charts.nth(0).locator('canvas').waitFor();
    await charts.nth(1).locator('canvas').waitFor();
    const legend = (i) => charts.nth(i).locator('.u-legend .u-series .u-label').allTextContents();
    assert.deepEqual(await legend(0), ['Time', 'ramp']);
    assert.deepEqual(await legend(1), ['Time', 'ramp', 'wave']);
    // A good stretch of the ramp on screen.
    const from = await rampShown();
    await page.waitForFunction((n) => Number(document.querySelector('tr[data-name="ramp"] td.value').textContent) > n + 60, from, { timeout: BOUND_MS });
    await charts.nth(0).screenshot({ path: path.join(OUTPUT, 'ramp-chart.png') });
    await charts.nth(1).screenshot({ path: path.join(OUTPUT, 'two-values.png') });
    await page.screenshot({ path: path.join(OUTPUT, 'page.png') });
  });

  it('holds still while paused, and catches up on resume', async () => {
    await page.locator('#pause').click();
    await page.locator('#status', { hasText: 'paused' }).waitFor();
    const held = await rampShown();
    const state = () => request(`${url.replace('/?', '/api/state?')}`).then((r) => JSON.parse(r.body));
    // The server has moved on well past what the page shows...
    for (const deadline = Date.now() + BOUND_MS; Number((await state()).variables[0].value) < held + 10;) {
      assert.ok(Date.now() < deadline, 'the ramp never moved on');
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal(await rampShown(), held);
    await page.locator('#pause').click();
    await page.waitForFunction((n) => Number(document.querySelector('tr[data-name="ramp"] td.value').textContent) >= n + 10, held);
  });

  it('sets a value the daemon then holds, and exports the history as a recording', async () => {
    await page.locator('tr[data-name="label"] input[aria-label="new value of label"]').fill('pump 2');
    await page.locator('tr[data-name="label"] button', { hasText: 'Set' }).click();
    await until(async () => (await sim.get('label')) === 'pump 2', 'the write');
    await cell('label', 'value').filter({ hasText: 'pump 2' }).waitFor();

    await page.locator('#charts > .chart').nth(1).click(); // the export takes the current chart's variables
    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#export').click()]);
    const file = path.join(OUTPUT, 'export.jsonl');
    await download.saveAs(file);
    const { header, entries } = readRecording(file);
    assert.deepEqual(header.names, ['ramp', 'wave']);
    assert.ok(entries.filter((e) => e.name === 'ramp').length > 20);
    assert.deepEqual(page.errors, []);
  });
});
