#!/usr/bin/env node
'use strict';
// An example service: keeps a counter in the driver's variable "speed",
// reading it, writing it back one higher and reading it again. TarvexClient
// rides out a restart of the driver by itself, reopening the connection with
// a bounded back-off; a round that finds no connection is skipped.
//
//   node examples/service.js [SOCKET] [--rounds N] [--interval MS]
const { parseArgs } = require('util');
const { TarvexClient } = require('..');

const { values, positionals } = parseArgs({
  allowPositionals: true,
  options: {
    rounds: { type: 'string', default: '10' },
    interval: { type: 'string', default: '200' },
  },
});
const socket = positionals[0];
const rounds = Number(values.rounds);
const interval = Number(values.interval);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const log = (text) => console.log(`[service] ${text}`);

async function oneRound(driver) {
  const before = await driver.read('speed');
  const next = String((Number.parseInt(before, 10) || 0) + 1);
  await driver.write('speed', next);
  const { speed, mode } = await driver.readMany(['speed', 'mode']);
  log(`speed ${before} -> ${speed}, mode ${mode}`);
}

async function main() {
  const driver = new TarvexClient({
    ...(socket ? { path: socket } : {}),
    timeout: 2000,
    reconnect: { minDelay: 50, maxDelay: 2000, retries: 12 },
  });
  const where = socket || 'the default socket';
  driver.on('connect', () => log(`connected to ${where}`));
  driver.on('lost', (error) => log(`${error.message}; reconnecting`));
  driver.on('reconnecting', ({ attempt, delay }) => attempt > 1 && log(`still no driver; next try in ${delay} ms`));
  // A held-back reconnection goes on by itself; any other 'error' is final.
  driver.on('error', (error) =>
    log(error.code === 'ERR_TARVEX_STUCK' ? error.message : `gave up reconnecting: ${error.message}`),
  );
  await driver.start();
  for (let round = 1; round <= rounds; round++) {
    try {
      await oneRound(driver);
    } catch (error) {
      log(`round ${round}: ${error.message}`);
    }
    await sleep(interval);
  }
  await driver.stop();
  log('done');
}

main().catch((error) => {
  console.error(`[service] ${error.message}`);
  process.exit(1);
});
