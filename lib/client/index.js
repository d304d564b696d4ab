'use strict';
// TarvexClient: the driver's variables through Promises. Library calls run on
// a native thread per connection, so neither a slow nor a stuck driver blocks
// the event loop; a lost connection is reopened with a bounded back-off.
// A call that never returns keeps its thread and socket, so only a few such
// connections may pile up before reopening waits for one to come back.
// Reads spread over a small pool of connections, and once every connection
// is open and busy, up to PIPELINE_DEPTH wait their turn on each; a write
// waits for the calls before it and holds back those after it, so every call
// sees the writes made before it and writes land in call order.
const { EventEmitter } = require('events');
const { performance } = require('perf_hooks');
const util = require('util');
const { Connection, notBegun } = require('./connection');
const { errorCodes, tarvexError, argsError, abortError } = require('./errors');
const {
  clientOptions, stringList, backoff, strategyDelay, signalOption, isPlainString, MAX_TIMER_MS,
} = require('./options');
const { watchVariables } = require('./watch');
const { channels, trace } = require('./trace');
const { whenAborted } = require('./abort');
const { diagnose } = require('../cli/diagnose');
const { slots, refusedCause } = require('./slots');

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

// Connections whose call timed out and has not returned from the library yet.
const MAX_STUCK = 2;
// Reads handed to one connection's thread at once. More would make a read
// wait longer behind one that is slow; a read behind one that times out is
// sent again on another connection.
const PIPELINE_DEPTH = 4;
// A call in the library this long (ms) is slow: nothing waits behind it.
const SLOW_MS = 10;
// The longest wait for the driver's greeting when a failed open is explained.
const DIAGNOSIS_MS = 1000;
// An extra connection that ran no call for this long (ms) is closed, at the
// next look, which comes as often: so after one to two of these.
const IDLE_MS = 1000;

const rejectArgs = (detail) => Promise.reject(argsError(detail));
const count = (method, n, args) => `${method} takes ${n} argument${n === 1 ? '' : 's'}, not ${args.length}`;
const countWithOptions = (method, what, args) => `${method} takes ${what}, not ${args.length} argument${args.length === 1 ? '' : 's'}`;

// The trailing { signal } after `n` arguments: null, or throws ERR_TARVEX_ARGS.
const signalAt = (args, n) => signalOption(args[n], 'options');

// Until `signal` aborts: its listener goes once the promise settles.
const untilAborted = (signal, onAbort) => (signal ? whenAborted(signal, onAbort) : () => {});

class TarvexClient extends EventEmitter {
  #options;
  #state = STATE.IDLE;
  #connection = null; // the one start() or a reconnection is opening
  #pool = []; // open connections
  #opening = new Set(); // extra connections being opened while connected
  #capped = false; // an extra open failed: no more until the next connect
  #queue = []; // calls not yet sent, in call order
  #calls = 0; // calls made, for their place in the order
  #inFlight = 0;
  #writes = 0; // writes in flight: 0 or 1
  #retryTimer = null;
  #attempt = 0; // tries since the last call that succeeded: the back-off's step
  #connectedAt = 0; // performance.now() at the latest connect
  #waiters = []; // start() calls waiting for a connection
  #watches = new Set(); // the running watches
  #stopping = new AbortController(); // aborted by stop(), renewed by the next start()
  #stuck = new Set();
  #held = false; // an open waits for a stuck connection to come back
  #lastError = null; // what the latest loss or failed open was, for reconnect.strategy
  #closing = null; // the promise of the stop() under way
  #looking = null; // a timer while a failed open is looked into
  #slotWait = null; // { cancel, timer } while waiting for the process's first free slot
  #sweep = null; // the look for idle extra connections, while there are any
  // The client's account with the process's connection slots.
  #holder = { giveBack: () => this.#giveBack() };

  constructor(options) {
    super();
    this.#options = clientOptions(options);
    void slots.limit; // a bad TARVEX_MAX_CONNECTIONS is an error here, not at a call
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
    const timers = [this.#retryTimer, this.#looking, this.#slotWait && this.#slotWait.timer].filter(Boolean);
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
    this.#cancelSlotWait();
    const connection = this.#connection;
    this.#connection = null;
    if (connection) connection.cancel(error);
  }

  #makeConnection() {
    const connection = new Connection(this.#options.timeout, {
      lost: (error) => this.#lost(connection, error),
      stuck: () => this.#stuck.add(connection),
      closed: () => this.#released(connection),
    }, this.#options.lowLatency, PIPELINE_DEPTH);
    return connection;
  }

  // A connection on a slot already taken; the slot goes back if none can be made.
  #slotted() {
    try {
      return this.#makeConnection();
    } catch (error) {
      slots.give(this.#holder);
      throw error;
    }
  }

  // proceed() once the process has a slot for this client's first
  // connection; refused(error) if none came within the timeout. The calls
  // waiting meanwhile keep the process running (`keepAlive`).
  #withSlot(proceed, refused, keepAlive) {
    this.#cancelSlotWait();
    let now = true;
    let granted = false;
    const cancel = slots.wait(this.#holder, () => {
      if (now) {
        granted = true;
        return;
      }
      clearTimeout(this.#slotWait.timer);
      this.#slotWait = null;
      proceed();
    });
    now = false;
    if (granted) {
      proceed();
      return;
    }
    const waitedMs = this.#options.timeout;
    const timer = setTimeout(() => {
      this.#slotWait = null;
      cancel();
      debug('no connection slot for %s within %d ms', this.#options.path, waitedMs);
      refused(tarvexError('ERR_TARVEX_OPEN', { cause: refusedCause(this.#options.path, slots.held, slots.limit, waitedMs) }));
    }, waitedMs);
    if (!keepAlive) timer.unref();
    this.#slotWait = { cancel, timer };
  }

  #cancelSlotWait() {
    if (!this.#slotWait) return;
    clearTimeout(this.#slotWait.timer);
    this.#slotWait.cancel();
    this.#slotWait = null;
  }

  #open() {
    clearTimeout(this.#retryTimer);
    this.#retryTimer = null;
    this.#held = false;
    this.#dropPool(tarvexError('ERR_TARVEX_LOST'));
    if (this.#stuck.size >= MAX_STUCK) {
      this.#hold();
      return;
    }
    this.#withSlot(() => this.#openNow(), (error) => this.#openFailed(error), this.#awaited());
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
      slots.give(this.#holder); // stopped or given up on while it waited
      return;
    }
    let connection;
    try {
      connection = this.#slotted();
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
    const error = tarvexError('ERR_TARVEX_STUCK', { stuck: this.#stuck.size });
    const { reconnect } = this.#options;
    if (!reconnect || reconnect.retries === 0) {
      this.#giveUp(error);
      return;
    }
    this.#held = true;
    this.#lastError = error;
    debug('holding back the open of %s: %d calls stuck', this.#options.path, this.#stuck.size);
    // Does nothing but keep the process running for an awaited start().
    this.#retryTimer = setTimeout(() => this.#open(), MAX_TIMER_MS);
    if (!this.#awaited()) this.#retryTimer.unref();
    if (this.listenerCount('error') > 0) this.emit('error', error);
  }

  // A connection's thread is done with the library.
  #released(connection) {
    slots.give(this.#holder);
    if (!this.#stuck.delete(connection) || !this.#held) return;
    if (this.#state === STATE.CONNECTING || this.#state === STATE.RECONNECTING) this.#open();
  }

  #connected() {
    this.#pool.push(this.#connection);
    this.#connection = null;
    this.#capped = false;
    this.#state = STATE.CONNECTED;
    // The back-off goes on: a driver that greets and then drops every call
    // must not be reopened at the shortest delay again and again.
    this.#connectedAt = performance.now();
    this.#lastError = null;
    this.#armSweep();
    debug('connected to %s', this.#options.path);
    for (const w of this.#waiters.splice(0)) w.resolve();
    this.emit('connect');
    // Another client waits for a slot: once those who awaited the connect
    // have made their calls, an idle connection goes back.
    if (slots.starving) setImmediate(() => this.#state === STATE.CONNECTED && slots.starving && this.#giveBack());
  }

  #lost(connection, error) {
    if (this.#connection === connection) {
      this.#connection = null;
      this.#lostAll(error);
      return;
    }
    const at = this.#pool.indexOf(connection);
    if (at < 0) return;
    this.#pool.splice(at, 1);
    if (error.code === 'ERR_TARVEX_LOST' && error.cause === undefined) {
      // The driver may have dropped them all: the idle ones go too, and only
      // those with a call in the library stay, for their calls to tell.
      for (const idle of this.#pool.filter((c) => c.pending === 0)) {
        this.#pool.splice(this.#pool.indexOf(idle), 1);
        idle.abandon(tarvexError('ERR_TARVEX_LOST'));
      }
    }
    if (this.#pool.length === 0) {
      this.#lostAll(error);
      return;
    }
    // The others carry on; a fresh one takes its place, and if that cannot
    // open the driver is gone for all of them.
    debug('lost one connection to %s: %s', this.#options.path, error.code);
    this.#extend(true);
    this.#pump();
  }

  // The client as a whole has lost its driver.
  #lostAll(error) {
    this.#dropPool(tarvexError('ERR_TARVEX_LOST'));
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

  // Rejects the calls not sent yet with `error` and closes the pool. A call
  // in the library keeps its connection until it settles (the timeout
  // bounds it); the connection closes then.
  #dropPool(error) {
    this.#cancelSlotWait();
    this.#stopSweep();
    const opening = [...this.#opening];
    const pool = this.#pool;
    this.#pool = [];
    this.#opening.clear();
    for (const q of this.#queue.splice(0)) q.reject(error);
    for (const c of opening) c.abandon(error);
    for (const c of pool) if (c.pending === 0) c.abandon(error);
  }

  // One more connection in the background, while connected: for calls
  // waiting their turn, or in place of a lost one (`replacing`).
  #extend(replacing) {
    if (this.#stuck.size >= MAX_STUCK || this.#state !== STATE.CONNECTED) return;
    if (slots.take(this.#holder)) this.#extendNow(replacing);
  }

  // On a slot taken: `replacing`, a failed open means the driver is gone.
  async #extendNow(replacing) {
    if (this.#state !== STATE.CONNECTED) {
      slots.give(this.#holder);
      return;
    }
    let connection;
    try {
      connection = this.#slotted();
    } catch (error) {
      this.#capped = true; // no thread for it: make do with the ones open
      return;
    }
    this.#opening.add(connection);
    try {
      await connection.open(this.#options.path, false);
    } catch (error) {
      if (!this.#opening.delete(connection)) return; // stopped or lost meanwhile
      connection.abandon(error);
      debug('extra open of %s failed: %s', this.#options.path, error.code);
      if (replacing) this.#lostAll(error);
      else this.#capped = true;
      return;
    }
    if (!this.#opening.delete(connection)) return;
    this.#pool.push(connection);
    this.#armSweep();
    this.#pump();
  }

  // The process wants a slot back for a client that has none: an idle
  // connection of this one goes, unless it is the last and calls wait for it.
  #giveBack() {
    if (this.#pool.length === 1 && this.#queue.length > 0) return false;
    const idle = this.#idle();
    if (!idle) return false;
    this.#retire(idle, 'for another client');
    return true;
  }

  // Closes an idle connection of the pool; its slot is free once its thread is done.
  #retire(connection, why) {
    this.#pool.splice(this.#pool.indexOf(connection), 1);
    debug('closing a connection to %s %s (%d left)', this.#options.path, why, this.#pool.length);
    connection.abandon(tarvexError('ERR_TARVEX_STOPPED'));
  }

  // One look per IDLE_MS while the client holds extra connections: one that
  // ran no call since the last look closes. The last one stays.
  #armSweep() {
    if (this.#sweep || this.#pool.length < 2) return;
    this.#sweep = setInterval(() => this.#sweepIdle(), IDLE_MS);
    this.#sweep.unref();
  }

  #sweepIdle() {
    for (const c of [...this.#pool]) {
      if (this.#pool.length < 2) break;
      if (c.pending === 0 && !c.used) this.#retire(c, 'idle');
      else c.used = false;
    }
    if (this.#pool.length < 2) this.#stopSweep();
  }

  #stopSweep() {
    clearInterval(this.#sweep);
    this.#sweep = null;
  }

  // Calls reach the library only while connected: no hidden queue.
  #live() {
    return this.#state === STATE.CONNECTED;
  }

  // Queues a call; `kind` is 'read' or 'write'.
  #enqueue(kind, name, value, signal) {
    return new Promise((resolve, reject) => {
      const call = { kind, name, value, signal, seq: ++this.#calls };
      call.resolve = (v) => (call.forget(), resolve(v));
      call.reject = (e) => (call.forget(), reject(e));
      this.#listen(call);
      this.#queue.push(call);
      this.#pump();
    });
  }

  // While the call waits in the queue, an abort takes it out.
  #listen(call) {
    call.forget = untilAborted(call.signal, () => {
      const at = this.#queue.indexOf(call);
      if (at < 0) return;
      this.#queue.splice(at, 1);
      call.reject(abortError(call.signal));
      this.#pump();
    });
  }

  // A read that never reached the library goes back to its place in the
  // order, ahead of every call made after it.
  #requeue(call) {
    if (call.signal && call.signal.aborted) {
      call.reject(abortError(call.signal));
      return;
    }
    let at = 0;
    while (at < this.#queue.length && this.#queue[at].seq < call.seq) at++;
    this.#queue.splice(at, 0, call);
    this.#listen(call);
  }

  // Sends what the order allows: reads while no write is in flight, a write
  // once nothing is; nothing overtakes a call still waiting.
  #pump() {
    while (this.#queue.length > 0 && this.#writes === 0) {
      const call = this.#queue[0];
      if (call.kind === 'write' && this.#inFlight > 0) return;
      const connection = this.#idle() || (call.kind === 'read' ? this.#behind() : null);
      if (!connection) {
        if (call.kind === 'read' || this.#pool.length === 0) this.#grow();
        return;
      }
      this.#queue.shift();
      call.forget(); // the connection listens to the signal from now on
      // Its signal aborted while an earlier call's abort was being handled.
      if (call.signal && call.signal.aborted) {
        call.reject(abortError(call.signal));
        continue;
      }
      this.#send(connection, call);
    }
  }

  #idle() {
    return this.#pool.find((c) => c.pending === 0);
  }

  // The least loaded connection with room for one more read, once all that
  // may be are open: until then, a read waits for a connection of its own
  // rather than behind another read. Never behind a call that is already
  // slow; of the others, behind the one that went into the library last.
  #behind() {
    if (!this.#capped && !slots.full && !slots.starving && this.#pool.length < this.#options.connections) return null;
    const now = performance.now();
    let best = null;
    for (const c of this.#pool) {
      if (!c.hasRoom || now - c.busySince > SLOW_MS) continue;
      if (!best || c.pending < best.pending || (c.pending === best.pending && c.busySince > best.busySince)) best = c;
    }
    return best;
  }

  // Opens extra connections for the reads waiting at the head of the queue.
  #grow() {
    if (this.#pool.length + this.#opening.size === 0) {
      this.#first();
      return;
    }
    if (this.#capped) return;
    const room = this.#options.connections - this.#pool.length - this.#opening.size;
    let reads = 0; // counted no further than connections could take
    const most = Math.min(this.#queue.length, room + this.#opening.size);
    while (reads < most && this.#queue[reads].kind === 'read') reads++;
    const wanted = Math.min(room, reads - this.#opening.size);
    for (let i = 0; i < wanted; i++) this.#extend(false);
  }

  // Calls wait and the client has no connection (it gave its last one back):
  // one opens once the process has a slot, or the calls fail saying why not.
  #first() {
    if (this.#slotWait) return;
    if (this.#stuck.size >= MAX_STUCK) {
      this.#lostAll(tarvexError('ERR_TARVEX_LOST'));
      return;
    }
    this.#withSlot(() => this.#extendNow(true), (error) => {
      for (const q of this.#queue.splice(0)) q.reject(error);
    }, true);
  }

  #send(connection, call) {
    this.#inFlight += 1;
    connection.used = true;
    const write = call.kind === 'write';
    if (write) this.#writes += 1;
    const sent = write ? connection.write(call.name, call.value, call.signal) : connection.read(call.name, call.signal);
    const done = () => {
      this.#inFlight -= 1;
      if (write) this.#writes -= 1;
      if (!this.#pool.includes(connection)) {
        if (connection.pending === 0) connection.abandon(tarvexError('ERR_TARVEX_LOST'));
      } else if (slots.starving && connection.pending === 0 && (this.#pool.length > 1 || this.#queue.length === 0)) {
        this.#retire(connection, 'for another client');
      }
      this.#pump();
    };
    const failed = (e) => {
      if (e[notBegun] && this.#live()) {
        this.#requeue(call);
        done();
        return;
      }
      // The driver answered: the connection works, the back-off starts afresh.
      if (e.code === 'ERR_TARVEX_FAILED') this.#attempt = 0;
      done();
      call.reject(e);
    };
    const answered = (v) => {
      this.#attempt = 0;
      done();
      call.resolve(v);
    };
    sent.then(answered, failed);
  }

  // Every call is traced, one refused before it reaches the library too.
  read(...args) {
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
    return this.#call(signal, () => this.#enqueue('read', name, undefined, signal));
  }

  write(...args) {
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
    return this.#call(signal, () => this.#enqueue('write', name, value, signal));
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
    if (names.length === 0) return this.#call(signal, () => Promise.resolve({}));
    // Queued at once and run in parallel; the first failure in the order
    // of the names is the rejection, whichever came back first.
    const read = (name) => trace(channels.read, () => this.#call(signal, () => this.#enqueue('read', name, undefined, signal)), this.#context(name));
    return Promise.allSettled(names.map(read)).then((outcomes) => {
      const failed = outcomes.find((o) => o.status === 'rejected');
      if (failed) throw signal && signal.aborted ? abortError(signal) : failed.reason;
      return Object.fromEntries(names.map((name, i) => [name, outcomes[i].value]));
    });
  }

  // A call on the live connection: an aborted signal sends nothing.
  #call(signal, send) {
    if (signal && signal.aborted) return Promise.reject(abortError(signal));
    return this.#live() ? send() : Promise.reject(tarvexError('ERR_TARVEX_NOT_CONNECTED'));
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
    this.#cancelSlotWait();
    this.#stopSweep();
    for (const w of this.#waiters.splice(0)) w.reject(stopped);
    this.#stopping.abort(stopped);
    const connections = [...this.#pool, ...this.#opening];
    if (this.#connection) connections.push(this.#connection);
    this.#connection = null;
    this.#pool = [];
    this.#opening.clear();
    for (const q of this.#queue.splice(0)) q.reject(stopped);
    debug('close %s', this.#options.path);
    const closing = Promise.all(connections.map((c) => c.close(stopped)));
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
      pending: this.#queue.length + this.#inFlight,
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

module.exports = { TarvexClient, errorCodes };
