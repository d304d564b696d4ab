// Calls that the declarations must refuse under "strict": scripts/test.sh
// checks that tsc reports an error on each line marked "rejected", and on no
// other line.
import { TarvexInterface } from '../../lib';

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

export { wrong, nothing, flag };
