// `await using` (TypeScript 5.2 and later) in an ES module.
import { once } from 'node:events';
import { TarvexClient } from 'tarvex';
import { startSimulator } from 'tarvex/testing';

await using client = new TarvexClient({ reconnect: false });
const started = once(client, 'connect');
await client.start({ signal: AbortSignal.timeout(1000) });
await started;
const sim = await startSimulator();
await sim.fail('speed', -2);
const calls = await sim.calls();
for (const call of calls) if (call.kind === 'write') console.log(call.value);
await sim.clearCalls();
await sim.fail('speed', null);
await sim.stop();
export {};
