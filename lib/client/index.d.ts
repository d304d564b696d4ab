/// <reference types="node" />
/// <reference lib="es2018.asynciterable" />
// Node's own types (@types/node) give EventEmitter and Symbol.asyncDispose;
// the library reference gives AsyncIterableIterator to a target before ES2018.
import { EventEmitter } from 'events';

/** Bounded back-off between reconnection attempts. */
export interface TarvexReconnectOptions {
  /** Wait before the first attempt, in ms (default 100); doubled after each failed one. */
  minDelay?: number;
  /** Longest wait between attempts, in ms (default 5000). */
  maxDelay?: number;
  /** Attempts before giving up with an 'error' event (default Infinity). */
  retries?: number;
  /**
   * Share of each back-off delay taken off at random, 0 to 1 (default 0.2):
   * delay = round(min(maxDelay, minDelay * 2^(attempt-1)) * (1 - jitter * random)).
   */
  jitter?: number;
  /**
   * Picks each delay instead of the back-off (minDelay, maxDelay and jitter
   * unused): the ms to wait before `attempt` (1, 2, ...), or false to give up
   * with `lastError`. Anything else ends the tries with ERR_TARVEX_ARGS.
   */
  strategy?: (attempt: number, lastError: Error) => number | false;
}

/** The last argument of a call: an aborted signal rejects it with an AbortError. */
export interface TarvexCallOptions {
  signal?: AbortSignal;
}

/** What an aborted call rejects with; `cause` is the signal's reason. */
export interface TarvexAbortError extends Error {
  name: 'AbortError';
  code: 'ABORT_ERR';
  cause?: unknown;
}

export interface TarvexClientOptions {
  /** The driver's socket (default "/tmp/IPC_NS_Socket.uds"). */
  path?: string;
  /** Longest wait for each library call, in ms, opening included (default 5000). */
  timeout?: number;
  /** Reopen a lost connection (default true). */
  reconnect?: boolean | TarvexReconnectOptions;
  /** Library connections for calls in parallel, 1 to 16 (default 8); opened as calls need them. */
  connections?: number;
  /** Spin through a round trip for answers (default true); false: about half the CPU per call, answers a wake-up later. */
  lowLatency?: boolean;
}

export interface TarvexWatchOptions {
  /** Time between two rounds of reads, in ms (default 1000). */
  interval?: number;
  /** Also yield { name, error } once when the driver starts refusing a name (default false). */
  errors?: boolean;
  /** Ends the watch when it aborts: a pending next() settles { done: true }. */
  signal?: AbortSignal;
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
  /** On ERR_TARVEX_FAILED only, and only when the library refused the request: the status it returned. */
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

/** The events and their listeners' arguments. */
export interface TarvexClientEvents {
  connect: [];
  lost: [error: TarvexError];
  reconnecting: [info: TarvexReconnecting];
  error: [error: TarvexError];
}

export type TarvexClientEvent = keyof TarvexClientEvents;

type Listener<E extends TarvexClientEvent> = (...args: TarvexClientEvents[E]) => void;

/**
 * The tarvex driver's variables through Promises; no call blocks the event
 * loop. Every call takes { signal } last; an aborted one rejects with a
 * TarvexAbortError at once.
 */
export declare class TarvexClient extends EventEmitter {
  /** Throws a TypeError with code ERR_TARVEX_ARGS on options it does not understand. */
  constructor(options?: TarvexClientOptions);
  /** Resolves once connected; while reconnecting, once the reconnection succeeds. */
  start(options?: TarvexCallOptions): Promise<void>;
  read(name: string, options?: TarvexCallOptions): Promise<string>;
  write(name: string, value: string, options?: TarvexCallOptions): Promise<void>;
  /** The values by name; rejects with the first failure. */
  readMany(names: readonly string[], options?: TarvexCallOptions): Promise<Record<string, string>>;
  /** Whether calls reach the driver now; makes no I/O. */
  isConnected(): boolean;
  /** Closes the connection; calls still pending reject with ERR_TARVEX_STOPPED. */
  stop(): Promise<void>;
  /** stop(), for `await using`. */
  [Symbol.asyncDispose](): Promise<void>;
  /** Polls the names and yields each change, until the loop breaks, the signal aborts or the client stops. */
  watch(names: readonly string[], options: TarvexWatchOptions & { errors: true }): AsyncIterableIterator<TarvexChange | TarvexWatchError>;
  watch(names: readonly string[], options?: TarvexWatchOptions & { errors?: false }): AsyncIterableIterator<TarvexChange>;

  on<E extends TarvexClientEvent>(event: E, listener: Listener<E>): this;
  once<E extends TarvexClientEvent>(event: E, listener: Listener<E>): this;
  addListener<E extends TarvexClientEvent>(event: E, listener: Listener<E>): this;
  prependListener<E extends TarvexClientEvent>(event: E, listener: Listener<E>): this;
  prependOnceListener<E extends TarvexClientEvent>(event: E, listener: Listener<E>): this;
  off<E extends TarvexClientEvent>(event: E, listener: Listener<E>): this;
  removeListener<E extends TarvexClientEvent>(event: E, listener: Listener<E>): this;
  removeAllListeners(event?: TarvexClientEvent): this;
  emit<E extends TarvexClientEvent>(event: E, ...args: TarvexClientEvents[E]): boolean;
  listenerCount(event: TarvexClientEvent): number;
  listeners<E extends TarvexClientEvent>(event: E): Listener<E>[];
  rawListeners<E extends TarvexClientEvent>(event: E): Listener<E>[];
}
