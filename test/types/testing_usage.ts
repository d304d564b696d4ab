// The test helper's declarations, used as a service's own tests would use them
// under "strict"; each @ts-expect-error must meet an error, or tsc fails.
import { startSimulator, Simulator, SimulatorOptions, Replay } from '../../lib/testing';
import { TarvexInterface } from '../../lib';

async function exercise(): Promise<string | undefined> {
  const options: SimulatorOptions = { vars: { speed: '10' }, latency: 0, quiet: true, startTimeoutMs: 2000 };
  const sim: Simulator = await startSimulator(options);
  await startSimulator();
  await startSimulator({});

  const driver = new TarvexInterface();
  driver.start(sim.path);
  const control: string = sim.controlPath;
  const pid: number = sim.pid;
  const log: string = sim.log;

  const nothing: void = await sim.set('speed', '42');
  const value: string | undefined = await sim.get('speed');
  await sim.dropAll();
  await sim.pause();
  await sim.resume();
  await sim.setLatency(200);
  await sim.stop();

  // @ts-expect-error: a variable's value is a string
  await startSimulator({ vars: { speed: 10 } });
  // @ts-expect-error: latency is a number of milliseconds
  await startSimulator({ latency: '5' });
  // @ts-expect-error: no such option
  await startSimulator({ socket: '/tmp/x.uds' });
  // @ts-expect-error: set takes a string value
  await sim.set('speed', 42);
  // @ts-expect-error: set takes a name and a value
  await sim.set('speed');
  // @ts-expect-error: get may find no variable
  const sure: string = await sim.get('speed');
  // @ts-expect-error: setLatency takes a number
  await sim.setLatency('200');
  // @ts-expect-error: the socket path is read-only
  sim.path = '/tmp/elsewhere.uds';
  // @ts-expect-error: a simulator is started, not constructed
  const bare: Simulator = { path: '/tmp/x.uds' };
  // @ts-expect-error: the methods return promises, not values
  const direct: string | undefined = sim.get('speed');

  return [control, pid, log, nothing, value, sure, bare, direct].length ? value : undefined;
}

export { exercise };

async function replays(sim: Simulator): Promise<void> {
  const replay: Replay = sim.replay('field.jsonl', { asFastAsRead: true, readTimeoutMs: 1000 });
  await replay.reached({ line: 3 });
  await replay.reached({ time: 1500 });
  const { lines, changes, stopped }: { lines: number; changes: number; stopped: boolean } = await replay.done;
  const at: number = replay.line + replay.lines + lines + changes + (stopped ? 1 : 0);
  await sim.replay('field.jsonl', { speed: at }).stop();
}
// @ts-expect-error: reached() takes a line or a time
void ((sim: Simulator) => sim.replay('f').reached({ lines: 3 }));

export { replays };
