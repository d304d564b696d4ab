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

/**
 * What an aborted call rejects with; `cause` is the signal's reason, except
 * for a start() aborted after a failed try: that try's error.
 */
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
  /**
   * Library connections for calls in parallel, 1 to 16 (default 8); opened as calls need them, within the
   * process's bound (TARVEX_MAX_CONNECTIONS, default four per CPU, at least 8), and closed once idle.
   */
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

/** Each code by name, frozen: `error.code === errorCodes.ERR_TARVEX_OPEN`. */
export declare const errorCodes: { readonly [K in TarvexErrorCode]: K };

/** What kind of place the socket path led to (docs/api.md#why-an-open-failed). */
export type TarvexOpenFailureKind =
  | 'missing'
  | 'stale'
  | 'not-a-socket'
  | 'not-a-folder'
  | 'permission'
  | 'refused'
  | 'protocol'
  | 'no-answer'
  | 'answers'
  | 'bad-path'
  | 'other';

/** Why an open failed: the `cause` of ERR_TARVEX_OPEN. */
export interface TarvexOpenCause {
  /** The socket path the client was given. */
  path: string;
  kind: TarvexOpenFailureKind;
  /** What was found there, in one clause. */
  reason: string;
  /** What to do about it, in one clause. */
  fix: string;
}

/** What every rejection of TarvexClient is (ERR_TARVEX_ARGS: a TypeError). */
export interface TarvexError extends Error {
  code: TarvexErrorCode;
  /** ERR_TARVEX_OPEN: a TarvexOpenCause; ERR_TARVEX_LOST of an aborted call: the TarvexAbortError. */
  cause?: unknown;
  /** On ERR_TARVEX_FAILED only, and only when the library refused the request: the status it returned. */
  status?: number;
  /** How many earlier calls are still stuck in the library, on ERR_TARVEX_STUCK only. */
  stuck?: number;
}

/** ERR_TARVEX_OPEN, with why. */
export interface TarvexOpenError extends TarvexError {
  code: 'ERR_TARVEX_OPEN';
  cause?: TarvexOpenCause;
}

/** `client.status`: see docs/api.md#clientstatus for the transitions. */
export type TarvexClientStatus = 'idle' | 'connecting' | 'connected' | 'reconnecting' | 'closing' | 'closed';

export interface TarvexReconnecting {
  /** 1 for the first attempt after a loss. */
  attempt: number;
  /** The wait before this attempt, in ms. */
  delay: number;
  /**
   * What led to this try: the loss, or the failed open before it (a
   * TarvexOpenError). Always given by the client; optional so that code that
   * emits the event itself still compiles.
   */
  error?: TarvexError;
}

/** The events and their listeners' arguments. */
export interface TarvexClientEvents {
  connect: [];
  lost: [error: TarvexError];
  reconnecting: [info: TarvexReconnecting];
  error: [error: TarvexError];
  /** stop() has released everything. */
  close: [];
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
  /** Where the client is in its life; makes no I/O. */
  readonly status: TarvexClientStatus;
  /** Closes the connection, then emits 'close'; calls still pending reject with ERR_TARVEX_STOPPED. */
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
