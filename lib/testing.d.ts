// tarvex/testing: a real tarvexd for the tests of services built on tarvex.

export interface SimulatorOptions {
  /** Variables the daemon holds from the start. */
  vars?: Record<string, string>;
  /** Milliseconds every reply is held back, 0 to 60000 (default 0). */
  latency?: number;
  /** No notes about individual clients in its log (default false). */
  quiet?: boolean;
  /** How long to wait for the daemon to listen before giving up (default 10000 ms). */
  startTimeoutMs?: number;
}

/** One request the simulator's daemon answered; a read carries no value. */
export type SimulatorCall = { kind: 'read'; name: string } | { kind: 'write'; name: string; value: string };

export interface ReplayOptions {
  /** How many times faster than recorded (default 1); above 0, at most 10000. */
  speed?: number;
  /** Each change as soon as a client has read the one before, whatever the recorded times (default false). */
  asFastAsRead?: boolean;
  /** With asFastAsRead, how long to wait for that read before the replay fails (default 60000 ms). */
  readTimeoutMs?: number;
}

/** A recording being played into the simulator. */
export interface Replay {
  /** The recording's lines, its header included. */
  readonly lines: number;
  /** The file's line of the latest change applied (1, the header, before any). */
  readonly line: number;
  /** Resolves once that line is applied, or every change up to that time (ms of the recording); rejects if the replay ends first. */
  reached(at: { line: number } | { time: number }): Promise<void>;
  /** Settles when the replay ends: every change applied, or stopped; rejects with the reason it failed. */
  readonly done: Promise<{ lines: number; changes: number; stopped: boolean }>;
  /** Ends the replay after the change being applied. */
  stop(): Promise<void>;
}

export interface Simulator {
  /** The daemon's socket: give it to start() or new TarvexClient({ path }). */
  readonly path: string;
  /** The daemon's control socket (docs/protocol.md). */
  readonly controlPath: string;
  /** The daemon's process id. */
  readonly pid: number;
  /** What the daemon has written to stderr (the latest 64 KiB). */
  readonly log: string;
  /** Creates or replaces a variable; rejects with the driver's reason when it refuses. */
  set(name: string, value: string): Promise<void>;
  /** The variable's value, or undefined when there is none of that name. */
  get(name: string): Promise<string | undefined>;
  /** Closes every client connection: their next call is a lost connection. */
  dropAll(): Promise<void>;
  /** Stops answering requests (connections are still accepted): a hung driver. */
  pause(): Promise<void>;
  /** Answers again, everything held back first. */
  resume(): Promise<void>;
  /** Holds back every later reply this many milliseconds, 0 to 60000. */
  setLatency(ms: number): Promise<void>;
  /**
   * The reads and writes the daemon answered since it started or since the last
   * clearCalls(), in order, failed ones included. It keeps the latest 10,000
   * (and 4 MiB of names and values); older ones are gone.
   */
  calls(): Promise<SimulatorCall[]>;
  /** Forgets the calls so far. */
  clearCalls(): Promise<void>;
  /** The names of the daemon's variables, in the byte order of their UTF-8. */
  names(): Promise<string[]>;
  /**
   * Every later read or write of `name` is answered with `status` (a library
   * status other than 0, e.g. -2 for not found), until fail(name, null).
   */
  fail(name: string, status: number | null): Promise<void>;
  /**
   * Plays a recording made by `tarvex record` or exported from `tarvex ui` into
   * this daemon: its values and failures, in order. Throws at once when the file
   * is not a recording (an Error with code ERR_TARVEX_RECORDING, naming the line).
   */
  replay(file: string, options?: ReplayOptions): Replay;
  /** Ends the daemon and removes its socket and temporary folder. Safe to call twice. */
  stop(): Promise<void>;
}

/** Starts a tarvexd on a socket in a temporary folder of its own. */
export declare function startSimulator(options?: SimulatorOptions): Promise<Simulator>;
