'use strict';
// One library client, on a native thread of its own: requests run one at a
// time in the order they were made, each bounded by the timeout. Up to
// `depth` reads may be handed to the thread at once, so that it goes from one
// to the next without waiting for the event loop; a write goes alone. It
// keeps only what it has sent: the caller sends what takes() allows. A
// request that times out or finds the connection lost ends this connection
// for good; its handle is closed by the thread once the library call has
// returned. The reads that were waiting behind it never began, and fail with
// a lost connection marked `notBegun`, for the caller to send again.
// The native core comes in from the caller (see ./native_core.js), so that
// tests can give a fake one, with its constants.
const { performance } = require('perf_hooks');
const { tarvexError, failedError, abortError } = require('./errors');
const { whenAborted } = require('./abort');

// The clock of calls' times (ms): a test's core may bring its own. The
// pool's look at how long calls have run reads the same one.
const clockOf = (core) => core.clock || (() => performance.now());

// On the ERR_TARVEX_LOST of a request that never reached the library.
const notBegun = Symbol('tarvex.notBegun');
const notBegunError = () => Object.assign(tarvexError('ERR_TARVEX_LOST'), { [notBegun]: true });

// The error of a request that did not succeed and did not lose the
// connection. Only a refusal by the library has a status to tell.
function failure(kinds, codes, request, code, status) {
  const libraryStatus = code === codes.FAILED ? status : undefined;
  switch (request.kind) {
    case kinds.OPEN:
      return tarvexError('ERR_TARVEX_OPEN');
    case kinds.READ:
      return failedError(`Couldn't read ${request.pathOrName}`, libraryStatus);
    default:
      return failedError(`Couldn't write ${request.value} to ${request.pathOrName}`, libraryStatus);
  }
}

class Connection {
  // hooks.lost(error): once, when a request finds the connection gone;
  // hooks.stuck(): a request timed out, so its thread is still in the library;
  // hooks.closed(): the thread has closed the handle and is done.
  // `lowLatency`: the native side spins through a round trip for answers;
  // false spins only where that costs less than sleeping.
  // `core`: { Core, helper, constants, clock? } (see ./native_core.js); a
  // test's core may bring its own clock (ms).
  constructor(core, timeout, hooks, lowLatency = true, depth = 1) {
    this.kinds = core.constants.kinds;
    this.codes = core.constants.codes;
    this.timeout = timeout;
    this.hooks = hooks;
    this.depth = Math.min(depth, core.constants.mostOutstanding || depth);
    this.sent = []; // handed to the thread, in order; the first is in the library
    this.clock = clockOf(core);
    this.busySince = 0; // clock() when the first of `sent` went in
    // ms a call takes in the library, a running mean over the calls sent
    // back to back (from the previous one's answer to its own); undefined
    // until one was.
    this.interval = undefined;
    this.used = false; // the pool's mark: a call was sent since its last look for idle ones
    this.ended = false;
    this.closed = false;
    this.closeWaiters = [];
    // One timer for the connection, not re-armed for each request: when it
    // goes off it looks at the request in the library then, and waits out
    // what is left of that one's timeout. Unreferenced while nothing that
    // keeps the process alive is in flight.
    this.watchdog = null;
    this.watchdogMs = 0;
    this.watching = false; // the watchdog will go off
    this.holding = false; // the watchdog is referenced
    this.core = new core.Core(
      (kind, code, status, value) => this.settle(kind, code, status, value),
      core.helper(),
      lowLatency,
    );
  }

  // `keepAlive` false: waiting for the open does not hold the process open.
  open(path, keepAlive) {
    return new Promise((resolve, reject) => this.request(this.kinds.OPEN, path, undefined, keepAlive, null, resolve, reject));
  }

  // A call settles through resolve(value) or reject(error), never before
  // read() or write() has returned: the caller's Promise is the only one.
  read(name, signal, resolve, reject) {
    this.request(this.kinds.READ, name, undefined, true, signal, resolve, reject);
  }

  write(name, value, signal, resolve, reject) {
    this.request(this.kinds.WRITE, name, value, true, signal, resolve, reject);
  }

  // Requests sent, not yet answered.
  get pending() {
    return this.sent.length;
  }

  // Whether the thread takes a request of `kind` now: reads up to the depth,
  // anything else only when idle, and nothing behind anything but a read.
  takes(kind) {
    if (this.ended || this.sent.length >= this.depth) return false;
    if (this.sent.length === 0) return true;
    return kind === this.kinds.READ && this.sent[this.sent.length - 1].kind === this.kinds.READ;
  }

  // Whether a read sent now would go out at once.
  get hasRoom() {
    return this.takes(this.kinds.READ);
  }

  timed(ms) {
    this.interval = this.interval === undefined ? ms : this.interval + (ms - this.interval) / 8;
  }

  anyKeepsAlive() {
    for (const request of this.sent) if (request.keepAlive) return true;
    return false;
  }

  // From now on the requests in flight hold the process open.
  keepAlive() {
    if (this.sent.length > 0) {
      for (const request of this.sent) request.keepAlive = true;
      this.hold(true);
    }
  }

  request(kind, pathOrName, value, keepAlive, signal, resolve, reject) {
    if (this.ended) {
      queueMicrotask(() => reject(tarvexError('ERR_TARVEX_LOST')));
      return;
    }
    try {
      if (kind === this.kinds.READ) this.core.read(pathOrName);
      else if (kind === this.kinds.WRITE) this.core.write(pathOrName, value);
      else this.core.open(pathOrName);
    } catch (error) {
      queueMicrotask(() => reject(error)); // not inside the caller's send
      return;
    }
    const request = { kind, pathOrName, value, keepAlive, resolve, reject, dropped: false };
    if (signal) {
      const forget = whenAborted(signal, () => this.aborted(request, abortError(signal)));
      request.resolve = (v) => (forget(), resolve(v));
      request.reject = (e) => (forget(), reject(e));
    }
    this.sent.push(request);
    if (this.sent.length === 1) this.arm(keepAlive);
    else if (keepAlive) this.hold(true);
  }

  // A request in the library cannot be taken back, so it is given up on as
  // a timed-out one is. A read waiting behind it on the thread is let run,
  // and its answer dropped.
  aborted(request, error) {
    if (request === this.sent[0]) {
      this.sent.shift();
      this.hooks.stuck();
      const lost = tarvexError('ERR_TARVEX_LOST');
      lost.cause = error;
      // An open that never returned lost nothing: it never had a connection.
      this.end(error, request, request.kind !== this.kinds.OPEN, lost);
      return;
    }
    if (this.sent.includes(request)) {
      request.dropped = true;
      request.reject(error);
    }
  }

  // The first of `sent` just went into the library.
  arm(keepAlive) {
    this.busySince = this.clock();
    if (!this.watching) this.watch(this.timeout);
    this.hold(keepAlive);
  }

  watch(ms) {
    this.watching = true;
    if (this.watchdog && ms === this.watchdogMs) {
      this.watchdog.refresh();
      return;
    }
    clearTimeout(this.watchdog);
    this.watchdogMs = ms;
    this.watchdog = setTimeout(() => this.watched(), ms);
    if (!this.holding) this.watchdog.unref();
  }

  // Whether the watchdog holds the process open.
  hold(keepAlive) {
    if (keepAlive === this.holding) return;
    this.holding = keepAlive;
    if (keepAlive) this.watchdog.ref();
    else this.watchdog.unref();
  }

  // The watchdog went off: the request in the library times out if it went
  // in `timeout` ms ago; one that went in later has the rest of its time.
  watched() {
    this.watching = false;
    if (this.sent.length === 0) return;
    const left = this.busySince + this.timeout - this.clock();
    if (left > 0) this.watch(left);
    else this.timedOut();
  }

  settle(kind, code, status, value) {
    if (kind === this.kinds.CLOSED) {
      this.closed = true;
      this.hooks.closed();
      for (const resolve of this.closeWaiters.splice(0)) resolve();
      return;
    }
    const request = this.ended ? undefined : this.sent.shift();
    if (!request) return; // the answer of a request that already timed out
    if (code === this.codes.LOST) {
      this.end(tarvexError('ERR_TARVEX_LOST'), request.dropped ? null : request, true);
      return;
    }
    // The next one sent went into the library as this one came back.
    if (this.sent.length > 0) {
      const began = this.busySince;
      this.arm(this.anyKeepsAlive());
      this.timed(this.busySince - began);
    } else {
      this.hold(false);
    }
    if (request.dropped) {
      // aborted while it waited on the thread: already rejected
    } else if (code === this.codes.DONE) {
      request.resolve(kind === this.kinds.READ ? value : undefined);
    } else {
      request.reject(failure(this.kinds, this.codes, request, code, status));
    }
  }

  // The request in the library went in `timeout` ms ago.
  timedOut() {
    const request = this.sent.shift();
    if (!request) return;
    this.hooks.stuck();
    // An open that never returned lost nothing: it never had a connection.
    this.end(tarvexError('ERR_TARVEX_TIMEOUT', { timeout: this.timeout }), request, request.kind !== this.kinds.OPEN);
  }

  // The connection is over: the request that found it so rejects with
  // `error`, those behind it, which never began, with a lost connection.
  // The loss is told first, so that whoever hears of the requests knows
  // the connection is gone.
  end(error, request, lost, lostError = error) {
    if (this.ended) return;
    this.ended = true;
    clearTimeout(this.watchdog);
    const queued = this.sent.filter((r) => !r.dropped);
    this.sent = [];
    this.core.close();
    if (lost) this.hooks.lost(lostError);
    if (request) request.reject(error);
    for (const q of queued) q.reject(lost ? notBegunError() : error);
  }

  // Gives up on everything, the request in the library included, which
  // counts as stuck then.
  cancel(error) {
    if (this.sent.length > 0) this.aborted(this.sent[0], error);
    else this.end(error, null, false);
  }

  // Rejects everything outstanding with `error` and closes, without waiting.
  abandon(error) {
    this.end(error, null, false);
  }

  // Rejects everything outstanding with `error` and closes; resolves once the
  // handle is closed, or after the timeout when a call is stuck.
  close(error) {
    this.end(error, null, false);
    if (this.closed) return Promise.resolve();
    return new Promise((resolve) => {
      const timer = setTimeout(resolve, this.timeout);
      this.closeWaiters.push(() => {
        clearTimeout(timer);
        resolve();
      });
    });
  }
}

module.exports = { Connection, notBegun, clockOf };
