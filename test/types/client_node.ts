// TarvexClient as the EventEmitter it is, with Node's helpers and the
// conventions every call follows: { signal }, await using, tracing-friendly events.
import { once, on } from 'events';
import { TarvexClient, TarvexAbortError, TarvexClientEvents, TarvexError, TarvexReconnecting } from '../../lib';

async function service(): Promise<void> {
  const client = new TarvexClient({
    reconnect: { minDelay: 10, jitter: 0.5, strategy: (attempt, lastError) => (attempt > 5 ? false : attempt * 100 + lastError.message.length) },
  });
  client.setMaxListeners(20);
  client.prependListener('reconnecting', (info: TarvexReconnecting) => info.delay);
  client.addListener('lost', (error) => error.code);
  client.prependOnceListener('connect', () => undefined);
  const listeners: Array<(error: TarvexError) => void> = client.listeners('error');
  const fired: boolean = client.emit('reconnecting', { attempt: 1, delay: 5 });
  const ac = new AbortController();
  const connected = once(client, 'connect', { signal: ac.signal });
  await client.start({ signal: AbortSignal.timeout(30000) });
  await connected;
  try {
    await client.read('speed', { signal: ac.signal });
    await client.write('speed', '1', { signal: ac.signal });
    await client.readMany(['speed'], { signal: ac.signal });
  } catch (e) {
    const abort = e as TarvexAbortError;
    if (abort.name === 'AbortError') console.log(abort.code, abort.cause);
  }
  for await (const [error] of on(client, 'lost')) {
    console.log((error as TarvexError).code);
    break;
  }
  for await (const change of client.watch(['speed'], { signal: ac.signal })) console.log(change.value);
  const events: keyof TarvexClientEvents = 'lost';
  await client[Symbol.asyncDispose]();
  console.log(listeners, fired, events);
}
export { service };
