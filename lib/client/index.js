'use strict';
// TarvexClient: the driver's variables through Promises. Library calls run on
// a native thread per connection, so neither a slow nor a stuck driver blocks
// the event loop; a lost connection is reopened with a bounded back-off.
// A call that never returns keeps its thread and socket, so only a few such
// connections may pile up before reopening waits for one to come back.
// The client owns the life cycle (start, stop, reconnection, events); its
// calls, their order and the connections they run on are its pool's
// (./pool.js).
const { EventEmitter } = require('events');
const { performance } = require('perf_hooks');
const util = require('util');
const { Pool } = require('./pool');
const { Batch } = require('./batch');
const { errorCodes, tarvexError, argsError, abortError } = require('./errors');
const {
  clientOptions, stringList, backoff, strategyDelay, signalOption, isPlainString, MAX_TIMER_MS,
} = require('./options');
const { watchVariables } = require('./watch');
const { channels, trace, traced } = require('./trace');
const { whenAborted } = require('./abort');
const { diagnose } = require('../cli/diagnose');
const { slots } = require('./slots');

// NODE_DEBUG=tarvex: the connection's life, one line each.
const debug = util.debuglog('tarvex');

// `client.status`. idle: never started, or the tries to open ran out;
// connecting: start() is trying; reconnecting: the connection was lost and is
// being reopened; closing: stop() is releasing the connections; closed: it has.
const STATE = {
  IDLE: 'idle',
  CONNECTING: 'connecting',
  CONNECTED: 'connected',
  RECONNECTING: 'reconnecting',
  CLOSING: 'closing',
  CLOSED: 'closed',
};

// The longest wait for the driver's greeting when a failed open is explained.
const DIAGNOSIS_MS = 1000;

const rejectArgs = (detail) => Promise.reject(argsError(detail));
const count = (method, n, args) => `${method} takes ${n} argument${n === 1 ? '' : 's'}, not ${args.length}`;
const countWithOptions = (method, what, args) => `${method} takes ${what}, not ${args.length} argument${args.length === 1 ? '' : 's'}`;

// The trailing { signal } after `n` arguments: null, or throws ERR_TARVEX_ARGS.
const signalAt = (args, n) => signalOption(args[n], 'options');

// Until `signal` aborts: its listener goes once the promise settles.
const untilAborted = (signal, onAbort) => (signal ? whenAborted(signal, onAbort) : () => {});

// What a client class's connections are made of and share, where it is not
// the addon's core and the process's slots: a test's (see withCore below).
const coreOf = new WeakMap();

class TarvexClient extends EventEmitter {
  #options;
  #state = STATE.IDLE;
  #connection = null; // the one start() or a reconnection is opening
  #pool; // the calls and the connections they run on
  #retryTimer = null;
  #attempt = 0; // tries since the last call that succeeded: the back-off's step
  #connectedAt = 0; // performance.now() at the latest connect
  #waiters = []; // start() calls waiting for a connection
  #watches = new Set(); // the running watches
  #stopping = new AbortController(); // aborted by stop(), renewed by the next start()
  #held = false; // an open waits for a stuck connection to come back
  #lastError = null; // what the latest loss or failed open was, for reconnect.strategy
  #closing = null; // the promise of the stop() under way
  #looking = null; // a timer while a failed open is looked into

  constructor(options) {
    super();
    this.#options = clientOptions(options);
    const own = coreOf.get(new.target) || { core: null, slots };
    void own.slots.limit; // a bad TARVEX_MAX_CONNECTIONS is an error here, not at a call
    // The addon is loaded by the first client that needs it.
    this.#pool = new Pool(own.core || require('./native_core'), own.slots, this.#options, {
      live: () => this.#live(),
      lost: (error) => this.#lostAll(error),
      answered: () => {
        this.#attempt = 0; // the driver answered: the back-off starts afresh
      },
      released: () => this.#released(),
    });
  }

  isConnected() {
    return this.#state === STATE.CONNECTED;
  }

  // Read-only: one of STATE's values.
  get status() {
    return this.#state;
  }

  // Someone waits for the connection: an awaited start(), or a listener that
  // waits once for 'connect' (`await once(client, 'connect')`). A listener
  // that stays, as for logging, is not waiting.
  #awaited() {
    return this.#waiters.length > 0 || this.rawListeners('connect').some((l) => typeof l.listener === 'function');
  }

  // Whether the tries in the background now keep the process running.
  #holdProcess() {
    if (this.#state !== STATE.CONNECTING && this.#state !== STATE.RECONNECTING) return;
    const timers = [this.#retryTimer, this.#looking, this.#pool.slotTimer].filter(Boolean);
    if (!this.#awaited()) {
      for (const timer of timers) timer.unref();
      return;
    }
    for (const timer of timers) timer.ref();
    if (this.#connection) this.#connection.keepAlive();
  }

  once(event, listener) {
    super.once(event, listener);
    if (event === 'connect') this.#holdProcess();
    return this;
  }

  prependOnceListener(event, listener) {
    super.prependOnceListener(event, listener);
    if (event === 'connect') this.#holdProcess();
    return this;
  }

  removeListener(event, listener) {
    super.removeListener(event, listener);
    if (event === 'connect') this.#holdProcess();
    return this;
  }

  off(event, listener) {
    return this.removeListener(event, listener);
  }

  removeAllListeners(...args) {
    super.removeAllListeners(...args);
    this.#holdProcess();
    return this;
  }

  // Resolves once connected. With reconnect, a failed open is tried again
  // with the back-off, and start() rejects only when the tries run out, or
  // when its signal aborts.
  start(...args) {
    return trace(channels.start, () => this.#startArgs(args), { path: this.#options.path });
  }

  #startArgs(args) {
    if (args.length > 1) return rejectArgs(countWithOptions('start()', 'options', args));
    let signal;
    try {
      signal = signalAt(args, 0);
    } catch (error) {
      return Promise.reject(error);
    }
    if (signal && signal.aborted) return Promise.reject(abortError(signal));
    return this.#start(signal);
  }

  #start(signal) {
    if (this.#state === STATE.CONNECTED) return Promise.resolve();
    const connected = new Promise((resolve, reject) => {
      const waiter = {};
      // Aborted after a failed open: the cause is why it failed.
      const forget = untilAborted(signal, () => this.#abandonWait(waiter, abortError(signal, this.#lastError ?? signal.reason)));
      waiter.resolve = () => (forget(), resolve());
      waiter.reject = (error) => (forget(), reject(error));
      this.#waiters.push(waiter);
    });
    if (this.#state === STATE.IDLE || this.#state === STATE.CLOSING || this.#state === STATE.CLOSED) {
      if (this.#stopping.signal.aborted) this.#stopping = new AbortController();
      this.#state = STATE.CONNECTING;
      this.#attempt = 0;
      this.#lastError = null;
      this.#open();
    } else {
      this.#holdProcess(); // a reconnection in the background now has someone waiting
    }
    return connected;
  }

  // An aborted start() stops waiting. An attempt that start() began and
  // nobody waits for any more ends too; a reconnection after a loss goes on
  // in the background, as it did before anyone waited.
  #abandonWait(waiter, error) {
    const at = this.#waiters.indexOf(waiter);
    if (at < 0) return;
    this.#waiters.splice(at, 1);
    waiter.reject(error);
    if (this.#waiters.length > 0) return;
    if (this.#state === STATE.RECONNECTING) {
      this.#holdProcess();
      return;
    }
    if (this.#state !== STATE.CONNECTING) return;
    debug('start aborted: no more tries to open %s', this.#options.path);
    this.#state = STATE.IDLE;
    this.#attempt = 0;
    clearTimeout(this.#retryTimer);
    this.#retryTimer = null;
    this.#held = false;
    this.#pool.cancelSlotWait();
    const connection = this.#connection;
    this.#connection = null;
    if (connection) connection.cancel(error);
  }

  #open() {
    clearTimeout(this.#retryTimer);
    this.#retryTimer = null;
    this.#held = false;
    this.#pool.drop(tarvexError('ERR_TARVEX_LOST'));
    if (this.#pool.held) {
      this.#hold();
      return;
    }
    this.#pool.withSlot(() => this.#openNow(), (error) => this.#openFailed(error), this.#awaited());
  }

  // A failed open, or no slot for one: tried again with the back-off, or the end.
  #openFailed(error) {
    this.#lastError = error;
    const { reconnect } = this.#options;
    if (reconnect && this.#attempt < reconnect.retries) this.#scheduleRetry();
    else this.#giveUp(error);
  }

  async #openNow() {
    if (this.#state !== STATE.CONNECTING && this.#state !== STATE.RECONNECTING) {
      this.#pool.unused(); // stopped or given up on while it waited
      return;
    }
    let connection;
    try {
      connection = this.#pool.connection((c, error) => this.#lostFirst(c, error));
      this.#connection = connection;
    } catch (error) {
      // No thread could be made for it: as good as a failed open.
      this.#connection = null;
      this.#giveUp(error);
      return;
    }
    try {
      debug('open %s', this.#options.path);
      // Someone awaiting the connection keeps the process running; a
      // reconnection in the background does not.
      await connection.open(this.#options.path, this.#awaited());
    } catch (failed) {
      if (this.#connection !== connection) return; // stopped meanwhile
      debug('open %s failed: %s', this.#options.path, failed.code);
      connection.abandon(failed);
      const error = failed.code === 'ERR_TARVEX_OPEN' ? await this.#explained() : failed;
      if (this.#connection !== connection) return; // stopped or given up on while it looked
      this.#connection = null;
      this.#openFailed(error);
      return;
    }
    if (this.#connection === connection) this.#connected();
  }

  // ERR_TARVEX_OPEN with why, found from outside (the library says only that
  // it failed), as its cause and its last sentence.
  async #explained() {
    const timeoutMs = Math.min(DIAGNOSIS_MS, this.#options.timeout);
    // The look holds the process only for someone waiting, as the open did:
    // the probe holds nothing, this timer stands in for it.
    this.#looking = setTimeout(() => {}, timeoutMs + DIAGNOSIS_MS);
    if (!this.#awaited()) this.#looking.unref();
    try {
      const cause = Object.freeze(await diagnose(this.#options.path, { timeoutMs, keepAlive: false }));
      return tarvexError('ERR_TARVEX_OPEN', { cause });
    } finally {
      clearTimeout(this.#looking);
      this.#looking = null;
    }
  }

  // No fresh thread and socket while too many are stuck: the open waits until
  // a stuck call returns. The service hears of it through 'error'.
  #hold() {
    const error = tarvexError('ERR_TARVEX_STUCK', { stuck: this.#pool.stuck });
    const { reconnect } = this.#options;
    if (!reconnect || reconnect.retries === 0) {
      this.#giveUp(error);
      return;
    }
    this.#held = true;
    this.#lastError = error;
    debug('holding back the open of %s: %d calls stuck', this.#options.path, this.#pool.stuck);
    // Does nothing but keep the process running for an awaited start().
    this.#retryTimer = setTimeout(() => this.#open(), MAX_TIMER_MS);
    if (!this.#awaited()) this.#retryTimer.unref();
    if (this.listenerCount('error') > 0) this.emit('error', error);
  }

  // A stuck call returned: an open held back for it goes ahead.
  #released() {
    if (!this.#held) return;
    if (this.#state === STATE.CONNECTING || this.#state === STATE.RECONNECTING) this.#open();
  }

  #connected() {
    const connection = this.#connection;
    this.#connection = null;
    this.#state = STATE.CONNECTED;
    // The back-off goes on: a driver that greets and then drops every call
    // must not be reopened at the shortest delay again and again.
    this.#connectedAt = performance.now();
    this.#lastError = null;
    this.#pool.adopt(connection);
    debug('connected to %s', this.#options.path);
    for (const w of this.#waiters.splice(0)) w.resolve();
    this.emit('connect');
  }

  // The connection being opened found the driver gone.
  #lostFirst(connection, error) {
    if (this.#connection !== connection) return;
    this.#connection = null;
    this.#lostAll(error);
  }

  // The client as a whole has lost its driver.
  #lostAll(error) {
    this.#pool.drop(tarvexError('ERR_TARVEX_LOST'));
    this.#lastError = error;
    const { reconnect } = this.#options;
    // A connection that stayed up for the longest delay was not flapping.
    if (reconnect && performance.now() - this.#connectedAt >= reconnect.maxDelay) this.#attempt = 0;
    this.#state = reconnect && reconnect.retries > 0 ? STATE.RECONNECTING : STATE.IDLE;
    debug('lost %s: %s', this.#options.path, error.code);
    // A listener that throws must not leave the client without its reconnection.
    try {
      this.emit('lost', error);
    } finally {
      if (this.#state === STATE.RECONNECTING && !this.#connection && !this.#retryTimer) this.#scheduleRetry();
    }
  }

  #scheduleRetry() {
    this.#attempt += 1;
    const { reconnect } = this.#options;
    const state = this.#state;
    let delay;
    if (reconnect.strategy) {
      try {
        delay = strategyDelay(reconnect.strategy, this.#attempt, this.#lastError);
      } catch (error) {
        // A strategy that throws or answers nonsense ends the tries with its reason.
        if (this.#state === state && !this.#connection) this.#giveUp(error);
        return;
      }
      if (this.#state !== state || this.#connection) return; // it stopped or restarted the client
      if (delay === false) {
        this.#giveUp(this.#lastError || tarvexError('ERR_TARVEX_OPEN'));
        return;
      }
    } else {
      delay = backoff(reconnect, this.#attempt);
    }
    debug('retry %d to open %s in %d ms', this.#attempt, this.#options.path, delay);
    try {
      this.emit('reconnecting', { attempt: this.#attempt, delay, error: this.#lastError });
    } finally {
      // Unless a listener stopped or restarted the client meanwhile.
      if (this.#state === state && !this.#connection) {
        this.#retryTimer = setTimeout(() => this.#open(), delay);
        if (!this.#awaited()) this.#retryTimer.unref();
      }
    }
  }

  #giveUp(error) {
    debug('gave up on %s: %s', this.#options.path, error && error.code);
    this.#state = STATE.IDLE;
    this.#attempt = 0;
    const waiters = this.#waiters.splice(0);
    for (const w of waiters) w.reject(error);
    // A background reconnection that gave up is reported as 'error', but only
    // to a listener: without one it would end the process. A service that
    // does not listen learns of it from its next call.
    if (waiters.length === 0 && this.listenerCount('error') > 0) this.emit('error', error);
  }

  // Calls reach the library only while connected: no hidden queue.
  #live() {
    return this.#state === STATE.CONNECTED;
  }

  // Every call is traced, one refused before it reaches the library too;
  // untraced, a call costs no closure nor context.
  read(...args) {
    if (!traced(channels.read)) return this.#readArgs(args);
    return trace(channels.read, () => this.#readArgs(args), this.#context(args[0]));
  }

  #readArgs(args) {
    const [name] = args;
    if (args.length < 1 || args.length > 2) return rejectArgs(countWithOptions('read()', 'a name and options', args));
    if (!isPlainString(name)) return rejectArgs('name must be a string without NUL');
    let signal;
    try {
      signal = signalAt(args, 1);
    } catch (error) {
      return Promise.reject(error);
    }
    return this.#call(signal) || this.#pool.call('read', name, undefined, signal);
  }

  write(...args) {
    if (!traced(channels.write)) return this.#writeArgs(args);
    return trace(channels.write, () => this.#writeArgs(args), this.#context(args[0]));
  }

  #writeArgs(args) {
    const [name, value] = args;
    if (args.length < 2 || args.length > 3) {
      return rejectArgs(countWithOptions('write()', 'a name, a value and options', args));
    }
    if (!isPlainString(name)) return rejectArgs('name must be a string without NUL');
    if (!isPlainString(value)) return rejectArgs('value must be a string without NUL');
    let signal;
    try {
      signal = signalAt(args, 2);
    } catch (error) {
      return Promise.reject(error);
    }
    return this.#call(signal) || this.#pool.call('write', name, value, signal);
  }

  // A traced call's context: the name only when it is one.
  #context(name) {
    return { name: typeof name === 'string' ? name : undefined, path: this.#options.path };
  }

  // Each name is one read on tarvex:read; names that are not a list of
  // names, one refused read.
  readMany(...args) {
    let names;
    let signal;
    try {
      if (args.length < 1 || args.length > 2) throw argsError(countWithOptions('readMany()', 'names and options', args));
      names = stringList(args[0], 'names');
      signal = signalAt(args, 1);
    } catch (error) {
      return trace(channels.read, () => Promise.reject(error), this.#context(undefined));
    }
    if (names.length === 0) return this.#call(signal) || Promise.resolve({});
    // Queued at once and run in parallel; the first failure in the order
    // of the names is the rejection, whichever came back first.
    if (!traced(channels.read)) return this.#call(signal) || this.#pool.readMany(names, signal);
    // Traced, each name's read is a call of its own, for its own trace.
    const one = (name) => this.#call(signal) || this.#pool.call('read', name, undefined, signal);
    return new Promise((resolve, reject) => {
      const batch = new Batch(names, signal, resolve, reject);
      names.forEach((name, i) => {
        trace(channels.read, () => one(name), this.#context(name)).then(
          (value) => batch.settle(i, false, value),
          (error) => batch.settle(i, true, error),
        );
      });
    });
  }

  // A call on the live connection: an aborted signal sends nothing.
  #call(signal) {
    if (signal && signal.aborted) return Promise.reject(abortError(signal));
    return this.#live() ? null : Promise.reject(tarvexError('ERR_TARVEX_NOT_CONNECTED'));
  }

  // Releases everything, then 'close'. A second stop() while closing waits
  // for the same; one when closed resolves at once.
  async stop(...args) {
    if (args.length !== 0) throw argsError(count('stop()', 0, args));
    if (this.#state === STATE.CLOSED) return;
    if (this.#state === STATE.CLOSING) {
      await this.#closing;
      return;
    }
    const stopped = tarvexError('ERR_TARVEX_STOPPED');
    this.#state = STATE.CLOSING;
    clearTimeout(this.#retryTimer);
    this.#retryTimer = null;
    this.#held = false;
    this.#attempt = 0;
    for (const w of this.#waiters.splice(0)) w.reject(stopped);
    this.#stopping.abort(stopped);
    const first = this.#connection;
    this.#connection = null;
    debug('close %s', this.#options.path);
    const closing = Promise.all([this.#pool.close(stopped), first && first.close(stopped)]);
    this.#closing = closing;
    await closing;
    // Unless start() was called meanwhile.
    if (this.#state !== STATE.CLOSING || this.#closing !== closing) return;
    this.#state = STATE.CLOSED;
    this.#closing = null;
    this.emit('close');
  }

  // The state and the calls in flight; never a value.
  [util.inspect.custom](depth, options) {
    if (depth < 0) return options.stylize('[TarvexClient]', 'special');
    const shown = {
      path: this.#options.path,
      state: this.#state,
      pending: this.#pool.pending,
      watches: this.#watches.size,
    };
    const inner = { ...options, depth: options.depth === null ? null : options.depth - 1 };
    return `TarvexClient ${util.inspect(shown, inner)}`;
  }

  watch(...args) {
    const source = {
      read: (name) => this.read(name),
      connected: () => this.isConnected(),
      stopped: () => this.#stopping.signal, // the one current when the watch begins
      active: this.#watches,
    };
    return watchVariables(source, args);
  }
}

// `await using client = new TarvexClient()` stops it at the end of the block.
// Node before 18.18 has no such symbol, and nothing that would use it.
if (typeof Symbol.asyncDispose === 'symbol') {
  Object.defineProperty(TarvexClient.prototype, Symbol.asyncDispose, {
    value: function asyncDispose() {
      return this.stop();
    },
    writable: true,
    configurable: true,
  });
}

// A TarvexClient class whose connections are made of `core` (the contract
// of ./native_core.js) and share `ownSlots` (a Slots of ./slots.js, as if in
// a process of their own): for tests of the pool, its order, bounds and
// reconnection against a fake core. Not part of the package's interface.
function withCore(core, ownSlots = slots) {
  const Client = class TarvexClient extends Base {};
  coreOf.set(Client, { core, slots: ownSlots });
  return Client;
}
const Base = TarvexClient;

module.exports = { TarvexClient, errorCodes, withCore };
