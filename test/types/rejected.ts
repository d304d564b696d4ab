// Calls that the declarations must refuse under "strict": scripts/test.sh
// checks that tsc reports an error on each line marked "rejected", and on no
// other line.
import { TarvexInterface, TarvexClient, errorCodes } from '../../lib';

const driver = new TarvexInterface();
declare const maybePath: string | undefined;

driver.start(undefined); // rejected
driver.start(maybePath); // rejected
driver.start('/tmp/a.uds', '/tmp/b.uds'); // rejected
driver.start(42); // rejected
driver.read(1); // rejected
driver.read(); // rejected
driver.read('a', 'b'); // rejected
driver.write('speed'); // rejected
driver.write('speed', 42); // rejected
driver.write('speed', undefined); // rejected
const wrong: number = driver.read('speed'); // rejected
const nothing: string = driver.write('speed', '1'); // rejected
const flag: string = driver.isConnected(); // rejected
driver.connect(); // rejected

const client = new TarvexClient();
client.on('lost', (error: string) => error); // rejected
client.on('connect', (extra: number) => extra); // rejected
client.once('reconnecting', (info: { attempt: string }) => info); // rejected
client.prependListener('lose', () => undefined); // rejected
client.emit('connect', 1); // rejected
client.read('speed', { signal: 'now' }); // rejected
client.read('speed', { timeout: 5 }); // rejected
client.start('/tmp/a.uds'); // rejected
client.watch(['speed'], { signal: true }); // rejected
new TarvexClient({ reconnect: { jitter: '0.1' } }); // rejected
new TarvexClient({ connections: '4' }); // rejected
new TarvexClient({ lowLatency: 'yes' }); // rejected
new TarvexClient({ reconnect: { strategy: () => 'soon' } }); // rejected
new TarvexClient({ reconnect: { strategy: (attempt: string) => 1 } }); // rejected
client.status = 'idle'; // rejected
const stopped: 'stopped' = client.status; // rejected
client.on('close', (error: Error) => error); // rejected
errorCodes.ERR_TARVEX_NOPE; // rejected
errorCodes.ERR_TARVEX_OPEN = 'ERR_TARVEX_OPEN'; // rejected

export { wrong, nothing, flag, stopped };
