import { TarvexClient, TarvexChange, TarvexError, TarvexClientOptions, TarvexClientStatus, TarvexOpenError, errorCodes } from '../../lib';

async function service(): Promise<void> {
  const options: TarvexClientOptions = { path: '/tmp/IPC_NS_Socket.uds', timeout: 5000, reconnect: { minDelay: 50, maxDelay: 2000, retries: 10 } };
  const client = new TarvexClient(options);
  new TarvexClient();
  new TarvexClient({ reconnect: false });
  new TarvexClient({ connections: 8 });
  new TarvexClient({ lowLatency: false });
  client.on('connect', () => undefined);
  client.on('lost', (error: TarvexError) => error.code);
  client.on('reconnecting', ({ attempt, delay, error }) => `${attempt + delay} ${error?.code}`);
  client.on('close', () => undefined);
  client.on('error', (error) => {
    if (error.code === errorCodes.ERR_TARVEX_OPEN) {
      const { cause } = error as TarvexOpenError;
      if (cause) console.log(cause.path, cause.kind === 'permission', cause.reason, cause.fix);
    }
  });
  const status: TarvexClientStatus = client.status;
  if (status === 'closing' || client.status === 'closed') console.log(status);
  client.once('error', (error) => (error.status ?? 0) + 1);
  await client.start();
  const value: string = await client.read('speed');
  await client.write('speed', value);
  const many: Record<string, string> = await client.readMany(['speed', 'mode']);
  const connected: boolean = client.isConnected();
  for await (const change of client.watch(['speed'], { interval: 200 })) {
    const { name, value: now, previous }: TarvexChange = change;
    const before: string = previous ?? '';
    if (name === now || before === now) break;
  }
  for await (const item of client.watch(['speed'], { interval: 200, errors: true })) {
    if ('error' in item) console.log(item.name, item.error.code, item.error.status);
    else console.log(item.name, item.value, item.previous);
    break;
  }
  try {
    await client.read('x');
  } catch (e) {
    const error = e as TarvexError;
    if (error.code === 'ERR_TARVEX_FAILED') console.log(error.status, many, connected);
  }
  await client.stop();

  // @ts-expect-error: a value must be a string
  await client.write('speed', 42);
  // @ts-expect-error: readMany takes an array of names
  await client.readMany('speed');
  // @ts-expect-error: start takes no path; the path is an option
  await client.start('/tmp/x');
  for await (const change of client.watch(['speed'])) {
    // @ts-expect-error: without errors: true, only changes are yielded
    console.log(change.error);
  }
  // @ts-expect-error: no such event
  client.on('connected', () => undefined);
  // @ts-expect-error: reconnect is a boolean or an object
  new TarvexClient({ reconnect: 'yes' });
}
export { service };
