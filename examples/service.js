#!/usr/bin/env node
'use strict';
// An example service: keeps a counter in the driver's variable "speed",
// reading it, writing it back one higher and reading it again, and rides out a
// restart of the driver by calling start() again with a bounded back-off.
//
//   node examples/service.js [SOCKET] [--rounds N] [--interval MS]
const { parseArgs } = require('util');
const { TarvexInterface } = require('..');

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
const BACKOFF_FIRST_MS = 50;
const BACKOFF_MAX_MS = 2000;
const CONNECT_ATTEMPTS = 12;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const log = (text) => console.log(`[service] ${text}`);

async function connect(driver) {
  let wait = BACKOFF_FIRST_MS;
  for (let attempt = 1; attempt <= CONNECT_ATTEMPTS; attempt++) {
    try {
      socket ? driver.start(socket) : driver.start();
      log(`connected to ${socket || 'the default socket'}`);
      return;
    } catch (error) {
      log(`${error.message}; retrying in ${wait} ms`);
      await sleep(wait);
      wait = Math.min(wait * 2, BACKOFF_MAX_MS);
    }
  }
  throw new Error(`no driver after ${CONNECT_ATTEMPTS} attempts`);
}

function oneRound(driver) {
  const before = driver.read('speed');
  const next = String((Number.parseInt(before, 10) || 0) + 1);
  driver.write('speed', next);
  log(`speed ${before} -> ${driver.read('speed')}, mode ${driver.read('mode')}`);
}

async function main() {
  const driver = new TarvexInterface();
  for (let round = 1; round <= rounds; round++) {
    if (!driver.isConnected()) await connect(driver);
    try {
      oneRound(driver);
    } catch (error) {
      log(`round ${round}: ${error.message}`);
    }
    await sleep(interval);
  }
  driver.stop();
  log('done');
}

main().catch((error) => {
  console.error(`[service] ${error.message}`);
  process.exit(1);
});
