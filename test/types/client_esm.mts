import { TarvexClient, type TarvexError } from '../../lib/index.js';

const client = new TarvexClient({ reconnect: false });
await client.start();
const value: string = await client.read('speed');
client.on('lost', (error: TarvexError) => error.code);
await client.stop();
export { value };
