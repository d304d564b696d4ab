'use strict';
// A few checks of the installed package that run unchanged under Node.js, Bun
// and Deno: it loads, TarvexInterface and TarvexClient read and write, and a
// watch sees one change. Usage: RUNTIME smoke.cjs SOCKET, run from a project
// that has tarvex installed, with a tarvexd listening on SOCKET (the caller
// starts and ends it: a runtime that dies must not leave one behind).
const GUARD_MS = 30000; // a runtime that hangs fails instead
const socket = process.argv[2];
let passed = 0;
let failed = 0;

const guard = setTimeout(() => {
  console.log(`not ok: the checks did not end within ${GUARD_MS} ms`);
  process.exit(1);
}, GUARD_MS);

function equal(actual, expected, what) {
  if (actual !== expected) throw new Error(`${what}: ${JSON.stringify(actual)}, not ${JSON.stringify(expected)}`);
}

async function check(name, body) {
  try {
    await body();
    passed += 1;
    console.log(`ok: ${name}`);
  } catch (error) {
    failed += 1;
    console.log(`not ok: ${name}: ${(error && error.stack) || error}`);
  }
}

async function main() {
  let tarvex;
  await check('the package loads', () => {
    tarvex = require('tarvex');
    equal(typeof tarvex.TarvexInterface, 'function', 'TarvexInterface');
    equal(typeof tarvex.TarvexClient, 'function', 'TarvexClient');
  });
  if (!tarvex) return;
  const { TarvexInterface, TarvexClient } = tarvex;

  await check('TarvexInterface writes and reads', () => {
    const driver = new TarvexInterface();
    driver.start(socket);
    try {
      driver.write('runtime', 'interface');
      equal(driver.read('runtime'), 'interface', 'read');
    } finally {
      driver.stop();
    }
  });

  await check('TarvexClient writes and reads, in order', async () => {
    const client = new TarvexClient({ path: socket, reconnect: false });
    await client.start();
    try {
      const calls = [];
      for (let i = 0; i < 20; i++) calls.push(client.write(`n${i % 3}`, String(i)), client.read(`n${i % 3}`));
      const results = await Promise.all(calls);
      for (let i = 0; i < 20; i++) equal(results[2 * i + 1], String(i), `read after write ${i}`);
      equal(JSON.stringify(await client.readMany(['n0', 'n1'])), JSON.stringify({ n0: '18', n1: '19' }), 'readMany');
    } finally {
      await client.stop();
    }
  });

  await check('TarvexClient watches one change', async () => {
    const client = new TarvexClient({ path: socket, reconnect: false });
    const writer = new TarvexClient({ path: socket, reconnect: false });
    await client.start();
    await writer.start();
    try {
      await writer.write('watched', 'before');
      const changes = client.watch(['watched'], { interval: 10 });
      const first = await changes.next();
      equal(first.value.value, 'before', 'first value');
      await writer.write('watched', 'after');
      const second = await changes.next();
      equal(second.value.value, 'after', 'changed value');
      equal(second.value.previous, 'before', 'previous value');
      await changes.return();
    } finally {
      await Promise.all([client.stop(), writer.stop()]);
    }
  });
}

main()
  .catch((error) => {
    failed += 1;
    console.log(`not ok: ${(error && error.stack) || error}`);
  })
  .finally(() => {
    clearTimeout(guard);
    console.log(`${passed} passed, ${failed} failed`);
    process.exitCode = failed ? 1 : 0;
  });
