/** Bounded back-off between reconnection attempts. */
export interface TarvexReconnectOptions {
  /** Wait before the first attempt, in ms (default 100); doubled after each failed one. */
  minDelay?: number;
  /** Longest wait between attempts, in ms (default 5000). */
  maxDelay?: number;
  /** Attempts before giving up with an 'error' event (default Infinity). */
  retries?: number;
}

export interface TarvexClientOptions {
  /** The driver's socket (default "/tmp/IPC_NS_Socket.uds"). */
  path?: string;
  /** Longest wait for each library call, in ms, opening included (default 5000). */
  timeout?: number;
  /** Reopen a lost connection (default true). */
  reconnect?: boolean | TarvexReconnectOptions;
}

export interface TarvexWatchOptions {
  /** Time between two rounds of reads, in ms (default 1000). */
  interval?: number;
  /** Also yield { name, error } once when the driver starts refusing a name (default false). */
  errors?: boolean;
}

/** With `errors: true`: a name the driver refuses (ERR_TARVEX_FAILED), yielded once until it reads again. */
export interface TarvexWatchError {
  name: string;
  error: TarvexError;
}

/** One change seen by watch(); `previous` is undefined for a name's first value. */
export interface TarvexChange {
  name: string;
  value: string;
  previous: string | undefined;
}

export type TarvexErrorCode =
  | 'ERR_TARVEX_NOT_CONNECTED'
  | 'ERR_TARVEX_OPEN'
  | 'ERR_TARVEX_LOST'
  | 'ERR_TARVEX_TIMEOUT'
  | 'ERR_TARVEX_STUCK'
  | 'ERR_TARVEX_FAILED'
  | 'ERR_TARVEX_ARGS'
  | 'ERR_TARVEX_STOPPED';

/** What every rejection of TarvexClient is (ERR_TARVEX_ARGS: a TypeError). */
export interface TarvexError extends Error {
  code: TarvexErrorCode;
  /** The library's status, on ERR_TARVEX_FAILED only. */
  status?: number;
  /** How many earlier calls are still stuck in the library, on ERR_TARVEX_STUCK only. */
  stuck?: number;
}

export interface TarvexReconnecting {
  /** 1 for the first attempt after a loss. */
  attempt: number;
  /** The wait before this attempt, in ms. */
  delay: number;
}

export type TarvexClientEvent = 'connect' | 'lost' | 'reconnecting' | 'error';

/**
 * The tarvex driver's variables through Promises; no call blocks the event
 * loop. An EventEmitter at run time; declared here without Node's own types,
 * so that they are not needed.
 */
export declare class TarvexClient {
  /** Throws a TypeError with code ERR_TARVEX_ARGS on options it does not understand. */
  constructor(options?: TarvexClientOptions);
  /** Resolves once connected; while reconnecting, once the reconnection succeeds. */
  start(): Promise<void>;
  read(name: string): Promise<string>;
  write(name: string, value: string): Promise<void>;
  /** The values by name; rejects with the first failure. */
  readMany(names: readonly string[]): Promise<Record<string, string>>;
  /** Whether calls reach the driver now; makes no I/O. */
  isConnected(): boolean;
  /** Closes the connection; calls still pending reject with ERR_TARVEX_STOPPED. */
  stop(): Promise<void>;
  /** Polls the names and yields each change, until the loop breaks or the client stops. */
  watch(names: readonly string[], options: TarvexWatchOptions & { errors: true }): AsyncIterableIterator<TarvexChange | TarvexWatchError>;
  watch(names: readonly string[], options?: TarvexWatchOptions & { errors?: false }): AsyncIterableIterator<TarvexChange>;

  on(event: 'connect', listener: () => void): this;
  on(event: 'lost', listener: (error: TarvexError) => void): this;
  on(event: 'reconnecting', listener: (info: TarvexReconnecting) => void): this;
  on(event: 'error', listener: (error: TarvexError) => void): this;
  once(event: 'connect', listener: () => void): this;
  once(event: 'lost', listener: (error: TarvexError) => void): this;
  once(event: 'reconnecting', listener: (info: TarvexReconnecting) => void): this;
  once(event: 'error', listener: (error: TarvexError) => void): this;
  off(event: TarvexClientEvent, listener: (...args: any[]) => void): this;
  removeListener(event: TarvexClientEvent, listener: (...args: any[]) => void): this;
  removeAllListeners(event?: TarvexClientEvent): this;
  listenerCount(event: TarvexClientEvent): number;
}
