// A consumer compiled for ES2015: the declarations bring what they need.
import { TarvexClient, TarvexInterface, TarvexChange } from '../../lib';

export async function poll(client: TarvexClient): Promise<TarvexChange | undefined> {
  const it = client.watch(['speed'], { interval: 100 });
  const first = await it.next();
  await it.return?.();
  new TarvexInterface().isConnected();
  client.once('connect', () => undefined);
  return first.done ? undefined : first.value;
}
