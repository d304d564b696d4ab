import { TarvexClient, errorCodes, type TarvexError, type TarvexClientStatus } from '../../lib/index.js';

const client = new TarvexClient({ reconnect: false });
await client.start();
const value: string = await client.read('speed');
client.on('lost', (error: TarvexError) => error.code === errorCodes.ERR_TARVEX_LOST);
const status: TarvexClientStatus = client.status;
await client.stop();
export { value, status };
