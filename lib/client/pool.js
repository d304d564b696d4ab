'use strict';
// One client's calls and the library connections they run on: the one queue
// of calls not yet sent, the order they leave it in (reads in parallel; a
// write waits for the calls before it and holds back the ones after it), the
// connections with their slots in the process (./slots.js), and the bound on
// calls stuck in the library. The client above it owns the life cycle: it
// opens the first connection and hands it over, and hears through `hooks`
// when the pool lost its driver. The native core comes in as a parameter
// (./native_core.js), so all of this runs against a fake core too.
const util = require('util');
const { Connection, notBegun, clockOf } = require('./connection');
const { tarvexError, abortError } = require('./errors');
const { refusedCause } = require('./slots');
const { whenAborted } = require('./abort');
const { Batch, BatchRead } = require('./batch');

const debug = util.debuglog('tarvex');

// Connections whose call timed out and has not returned from the library yet.
const MAX_STUCK = 2;
// Reads handed to one connection's thread at once, as many as it holds (the
// core's mostOutstanding): a thread that runs dry between two answers of a
// long batch sleeps and has to be woken, which costs more than the call.
// A read behind one that is slow waits for it; a read behind one that times
// out is sent again on another connection.
const PIPELINE_DEPTH = 8;
// A call in the library this long (ms) is slow: nothing waits behind it.
const SLOW_MS = 10;
// Calls that take less than this (ms) each in the library, sent back to
// back, are fast: the driver answers them sooner than more threads would
// help, and FAST_CONNECTIONS of them keep it busy (measured against the
// stand-in on 1 to 3 CPUs: four take 8 to 16 % less CPU than eight for 16
// reads at once, in the same or less time). More connections only wake more
// threads for the same answers, so reads wait on those threads, up to
// PIPELINE_DEPTH each, and more open only when they are full. Slower calls
// (a driver that takes a millisecond) run on up to `connections`, each
// on its own, since there the wait is the driver's and spreads.
const FAST_MS = 0.2;
const FAST_CONNECTIONS = 4;
// An extra connection that ran no call for this long (ms) is closed, at the
// next look, which comes as often: so after one to two of these.
const IDLE_MS = 1000;

const untilAborted = (signal, onAbort) => (signal ? whenAborted(signal, onAbort) : () => {});

class Pool {
  #core;
  #slots;
  #options; // path, timeout, lowLatency, connections
  #hooks;
  #open = []; // connections open and taking calls
  #opening = new Set(); // extra connections being opened
  #capped = false; // an extra open failed: no more until the next adopt()
  #queue = []; // calls not yet sent, in call order
  #calls = 0; // calls made, for their place in the order
  #inFlight = 0;
  #writes = 0; // writes in flight: 0 or 1
  #stuck = new Set();
  #slotWait = null; // { cancel, timer } while waiting for the process's first free slot
  #sweep = null; // the look for idle extra connections, while there are any
  #holder = { giveBack: () => this.#giveBack() }; // the account with the process's slots
  #clock; // ms: the core's own, a test's, or performance.now()
  #pumpedAt = 0; // the clock, read at most once per pump

  // hooks.live(): whether calls may go to the library now;
  // hooks.lost(error): the pool lost its driver: its last connection went,
  //   or one to replace a lost one could not open;
  // hooks.answered(error): a call came back from the driver (error undefined
  //   when it succeeded, or its ERR_TARVEX_FAILED);
  // hooks.released(): a stuck call returned and its connection is closed.
  constructor(core, slots, options, hooks) {
    this.#core = core;
    this.#clock = clockOf(core);
    this.#slots = slots;
    this.#options = options;
    this.#hooks = hooks;
  }

  get stuck() {
    return this.#stuck.size;
  }

  // Whether fresh connections are held back for calls stuck in the library.
  get held() {
    return this.#stuck.size >= MAX_STUCK;
  }

  get pending() {
    return this.#queue.length + this.#inFlight;
  }

  get size() {
    return this.#open.length;
  }

  // A connection on a slot already taken; `lost(error)` hears of its loss
  // while it is not yet in the pool. The slot goes back if none can be made.
  connection(lost) {
    let connection;
    try {
      connection = new Connection(this.#core, this.#options.timeout, {
        lost: (error) => (this.#open.includes(connection) ? this.#lost(connection, error) : lost(connection, error)),
        stuck: () => this.#stuck.add(connection),
        closed: () => this.#released(connection),
      }, this.#options.lowLatency, PIPELINE_DEPTH);
    } catch (error) {
      this.#slots.give(this.#holder);
      throw error;
    }
    return connection;
  }

  // proceed() once the process has a slot for this client's first
  // connection; refused(error) if none came within the timeout. The calls
  // waiting meanwhile keep the process running (`keepAlive`).
  withSlot(proceed, refused, keepAlive) {
    this.cancelSlotWait();
    let now = true;
    let granted = false;
    const cancel = this.#slots.wait(this.#holder, () => {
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
      refused(tarvexError('ERR_TARVEX_OPEN', { cause: refusedCause(this.#options.path, this.#slots.held, this.#slots.limit, waitedMs) }));
    }, waitedMs);
    if (!keepAlive) timer.unref();
    this.#slotWait = { cancel, timer };
  }

  // The timer of a wait for a slot, if any, for the client to ref or unref.
  get slotTimer() {
    return this.#slotWait && this.#slotWait.timer;
  }

  // Gives back a slot taken for a first connection that was not made.
  unused() {
    this.#slots.give(this.#holder);
  }

  cancelSlotWait() {
    if (!this.#slotWait) return;
    clearTimeout(this.#slotWait.timer);
    this.#slotWait.cancel();
    this.#slotWait = null;
  }

  // The client's first connection is open: the pool takes it.
  adopt(connection) {
    this.#open.push(connection);
    this.#capped = false;
    this.#armSweep();
    // Another client waits for a slot: once those who awaited the connect
    // have made their calls, an idle connection goes back.
    if (this.#slots.starving) setImmediate(() => this.#hooks.live() && this.#slots.starving && this.#giveBack());
  }

  // A connection's thread is done with the library.
  #released(connection) {
    this.#slots.give(this.#holder);
    if (this.#stuck.delete(connection)) this.#hooks.released();
  }

  // Rejects the calls not sent yet with `error` and closes the connections;
  // a call in the library keeps its connection until it settles (the
  // timeout bounds it), which closes then. Returns the connections, for
  // close() to wait on.
  drop(error) {
    this.cancelSlotWait();
    this.#stopSweep();
    const opening = [...this.#opening];
    const open = this.#open;
    this.#open = [];
    this.#opening.clear();
    this.#rejectQueued(error);
    for (const c of opening) c.abandon(error);
    for (const c of open) if (c.pending === 0) c.abandon(error);
    return [...open, ...opening];
  }

  // Drops everything with `error`; resolves once the connections are closed
  // (a stuck one after its timeout).
  close(error) {
    return Promise.all(this.drop(error).map((c) => c.close(error)));
  }

  #lost(connection, error) {
    const at = this.#open.indexOf(connection);
    if (at < 0) return;
    this.#open.splice(at, 1);
    if (error.code === 'ERR_TARVEX_LOST' && error.cause === undefined) {
      // The driver may have dropped them all: the idle ones go too, and only
      // those with a call in the library stay, for their calls to tell.
      for (const idle of this.#open.filter((c) => c.pending === 0)) {
        this.#open.splice(this.#open.indexOf(idle), 1);
        idle.abandon(tarvexError('ERR_TARVEX_LOST'));
      }
    }
    if (this.#open.length === 0) {
      this.#hooks.lost(error);
      return;
    }
    // The others carry on; a fresh one takes its place, and if that cannot
    // open the driver is gone for all of them.
    debug('lost one connection to %s: %s', this.#options.path, error.code);
    this.#extend(true);
    this.#pump();
  }

  // One more connection in the background, while live: for calls waiting
  // their turn, or in place of a lost one (`replacing`).
  #extend(replacing) {
    if (this.held || !this.#hooks.live()) return;
    if (this.#slots.take(this.#holder)) this.#extendNow(replacing);
  }

  // On a slot taken: `replacing`, a failed open means the driver is gone.
  async #extendNow(replacing) {
    if (!this.#hooks.live()) {
      this.#slots.give(this.#holder);
      return;
    }
    let connection;
    try {
      connection = this.connection(() => {});
    } catch {
      this.#capped = true; // no thread for it: make do with the ones open
      return;
    }
    this.#opening.add(connection);
    try {
      // Calls waiting for it hold the process, as they would on a connection.
      await connection.open(this.#options.path, this.#queue.length > 0);
    } catch (error) {
      if (!this.#opening.delete(connection)) return; // stopped or lost meanwhile
      connection.abandon(error);
      debug('extra open of %s failed: %s', this.#options.path, error.code);
      if (replacing) this.#hooks.lost(error);
      else this.#capped = true;
      return;
    }
    if (!this.#opening.delete(connection)) return;
    this.#open.push(connection);
    this.#armSweep();
    this.#pump();
  }

  // The process wants a slot back for a client that has none: an idle
  // connection of this one goes, unless it is the last and calls wait for it.
  #giveBack() {
    if (this.#open.length === 1 && this.#queue.length > 0) return false;
    const idle = this.#idle();
    if (!idle) return false;
    this.#retire(idle, 'for another client');
    return true;
  }

  // Closes an idle connection; its slot is free once its thread is done.
  #retire(connection, why) {
    this.#open.splice(this.#open.indexOf(connection), 1);
    debug('closing a connection to %s %s (%d left)', this.#options.path, why, this.#open.length);
    connection.abandon(tarvexError('ERR_TARVEX_STOPPED'));
  }

  // One look per IDLE_MS while there are extra connections: one that ran no
  // call since the last look closes. The last one stays.
  #armSweep() {
    if (this.#sweep || this.#open.length < 2) return;
    this.#sweep = setInterval(() => this.#sweepIdle(), IDLE_MS);
    this.#sweep.unref();
  }

  #sweepIdle() {
    for (const c of [...this.#open]) {
      if (this.#open.length < 2) break;
      if (c.pending === 0 && !c.used) this.#retire(c, 'idle');
      else c.used = false;
    }
    if (this.#open.length < 2) this.#stopSweep();
  }

  #stopSweep() {
    clearInterval(this.#sweep);
    this.#sweep = null;
  }

  // Queues a call; `kind` is 'read' or 'write'.
  call(kind, name, value, signal) {
    return new Promise((resolve, reject) => {
      const call = { kind, name, value, signal, seq: ++this.#calls, resolve, reject, forget: null };
      if (signal) this.#listen(call);
      this.#queue.push(call);
      this.#pump();
    });
  }

  // One read per name, queued together and settled through one Promise
  // (./batch.js).
  readMany(names, signal) {
    return new Promise((resolve, reject) => {
      const batch = new Batch(names, signal, resolve, reject);
      for (let i = 0; i < names.length; i++) {
        const call = new BatchRead(batch, i, ++this.#calls);
        if (signal) this.#listen(call);
        this.#queue.push(call);
      }
      this.#pump();
    });
  }

  // While the call waits in the queue, an abort takes it out.
  #listen(call) {
    call.forget = untilAborted(call.signal, () => {
      const at = this.#queue.indexOf(call);
      if (at < 0) return;
      this.#queue.splice(at, 1);
      call.forget = null;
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
    if (call.signal) this.#listen(call);
  }

  // Sends what the order allows: reads while no write is in flight, a write
  // once nothing is; nothing overtakes a call still waiting.
  #pump() {
    this.#pumpedAt = 0;
    let fast; // looked at once, by the first read that finds none of the first few idle
    while (this.#queue.length > 0 && this.#writes === 0) {
      const call = this.#queue[0];
      if (call.kind === 'write' && this.#inFlight > 0) return;
      let connection;
      if (call.kind === 'read') {
        connection = this.#idle(FAST_CONNECTIONS);
        if (!connection) {
          if (fast === undefined) fast = this.#fast();
          connection = this.#forRead(fast);
        }
      } else {
        connection = this.#idle(Infinity);
      }
      if (!connection) {
        if (call.kind === 'read' || this.#open.length === 0) this.#grow(fast);
        return;
      }
      this.#queue.shift();
      if (call.forget) {
        call.forget(); // the connection listens to the signal from now on
        call.forget = null;
      }
      // Its signal aborted while an earlier call's abort was being handled.
      if (call.signal && call.signal.aborted) {
        call.reject(abortError(call.signal));
        continue;
      }
      this.#send(connection, call);
    }
  }

  // Whether calls come back fast: each connection that timed calls sent back
  // to back took less than FAST_MS a call, and one did.
  #fast() {
    let timed = false;
    for (const c of this.#open) {
      if (c.interval === undefined) continue;
      if (c.interval >= FAST_MS) return false;
      timed = true;
    }
    return timed;
  }

  // Where a read goes when none of the first FAST_CONNECTIONS is idle; none
  // while it should wait for one more connection to open. While calls are
  // fast, it waits behind one of those if one has room, so that the others
  // stay idle and close.
  #forRead(fast) {
    const few = fast && this.#behind(FAST_CONNECTIONS, FAST_CONNECTIONS);
    return few || this.#idle(Infinity) || this.#behind(Infinity, this.#options.connections);
  }

  // The first idle one of the first `few` connections.
  #idle(few = Infinity) {
    const open = this.#open;
    for (let i = 0; i < open.length && i < few; i++) if (open[i].pending === 0) return open[i];
    return undefined;
  }

  // Of the first `few` connections, the least loaded with room for one more
  // read, once `enough` are open or no more may be: until then, a read waits
  // for a connection of its own rather than behind another read. Never
  // behind a call that is already slow; of the others, behind the one that
  // went into the library last.
  #behind(few, enough) {
    const slots = this.#slots;
    const open = this.#open;
    if (!this.#capped && !slots.full && !slots.starving && open.length < Math.min(enough, this.#options.connections)) return null;
    const at = this.#pumpedAt || (this.#pumpedAt = this.#clock());
    let best = null;
    for (let i = 0; i < open.length && i < few; i++) {
      const c = open[i];
      if (!c.hasRoom || at - c.busySince > SLOW_MS) continue;
      if (!best || c.pending < best.pending || (c.pending === best.pending && c.busySince > best.busySince)) best = c;
    }
    return best;
  }

  // Opens extra connections for the reads waiting at the head of the queue:
  // while calls are fast, up to FAST_CONNECTIONS, and more once those are
  // full.
  #grow(fast) {
    if (this.#open.length + this.#opening.size === 0) {
      this.#first();
      return;
    }
    if (this.#capped) return;
    const bound = fast && this.#open.length < FAST_CONNECTIONS ? Math.min(FAST_CONNECTIONS, this.#options.connections) : this.#options.connections;
    const room = Math.max(0, bound - this.#open.length - this.#opening.size);
    let reads = 0; // counted no further than connections could take
    const most = Math.min(this.#queue.length, room + this.#opening.size);
    while (reads < most && this.#queue[reads].kind === 'read') reads++;
    const wanted = Math.min(room, reads - this.#opening.size);
    for (let i = 0; i < wanted; i++) this.#extend(false);
  }

  // Calls wait and the pool has no connection (it gave its last one back):
  // one opens once the process has a slot, or the calls fail saying why not.
  #first() {
    if (this.#slotWait) return;
    if (this.held) {
      this.#hooks.lost(tarvexError('ERR_TARVEX_LOST'));
      return;
    }
    this.withSlot(() => this.#extendNow(true), (error) => this.#rejectQueued(error), true);
  }

  #rejectQueued(error) {
    for (const q of this.#queue.splice(0)) {
      if (q.forget) q.forget();
      q.reject(error);
    }
  }

  #send(connection, call) {
    this.#inFlight += 1;
    connection.used = true;
    const write = call.kind === 'write';
    if (write) this.#writes += 1;
    const failed = (e) => {
      if (e[notBegun] && this.#hooks.live()) {
        this.#requeue(call);
        this.#sent(connection, write);
        return;
      }
      // The driver answered: the connection works.
      if (e.code === 'ERR_TARVEX_FAILED') this.#hooks.answered(e);
      this.#sent(connection, write);
      call.reject(e);
    };
    const answered = (v) => {
      this.#hooks.answered();
      this.#sent(connection, write);
      call.resolve(v);
    };
    if (write) connection.write(call.name, call.value, call.signal, answered, failed);
    else connection.read(call.name, call.signal, answered, failed);
  }

  // A call sent on `connection` is done with it.
  #sent(connection, write) {
    this.#inFlight -= 1;
    if (write) this.#writes -= 1;
    if (!this.#open.includes(connection)) {
      if (connection.pending === 0) connection.abandon(tarvexError('ERR_TARVEX_LOST'));
    } else if (this.#slots.starving && connection.pending === 0 && (this.#open.length > 1 || this.#queue.length === 0)) {
      this.#retire(connection, 'for another client');
    }
    this.#pump();
  }
}

module.exports = { Pool, MAX_STUCK };
