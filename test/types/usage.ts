import { TarvexInterface } from '../../lib';

const driver = new TarvexInterface();
driver.start();
driver.start('/tmp/IPC_NS_Socket.uds');
const connected: boolean = driver.isConnected();
const speed: string = driver.read('speed');
driver.write('speed', `${Number(speed) + 1}`);
driver.stop();

// @ts-expect-error: a value must be a string
driver.write('speed', 42);
// @ts-expect-error: read takes a name
driver.read();
export { connected };
