'use strict';
// One library client, on a native thread of its own: requests go out one at a
// time in the order they were made, each bounded by the timeout. A request
// that times out or finds the connection lost ends this connection for good;
// its handle is closed by the thread once the library call has returned.
const { TarvexClientCore, constants } = require('../native');
const { eventLoopHelper } = require('../native/runtime');
const { tarvexError, failedError, abortError } = require('./errors');

const { kinds: KIND, codes: CODE } = constants;

// The error of a request that did not succeed and did not lose the
// connection. Only a refusal by the library has a status to tell.
function failure(request, code, status) {
  const libraryStatus = code === CODE.FAILED ? status : undefined;
  switch (request.kind) {
    case KIND.OPEN:
      return tarvexError('ERR_TARVEX_OPEN');
    case KIND.READ:
      return failedError(`Couldn't read ${request.first}`, libraryStatus);
    default:
      return failedError(`Couldn't write ${request.second} to ${request.first}`, libraryStatus);
  }
}

class Connection {
  // hooks.lost(error): once, when a request finds the connection gone;
  // hooks.stuck(): a request timed out, so its thread is still in the library;
  // hooks.closed(): the thread has closed the handle and is done.
  // `lowLatency`: the native side spins through a round trip for answers;
  // false spins only where that costs less than sleeping.
  constructor(timeout, hooks, lowLatency = true) {
    this.timeout = timeout;
    this.hooks = hooks;
    this.queue = [];
    this.current = null;
    this.ended = false;
    this.closed = false;
    this.closeWaiters = [];
    // One timer for the connection, re-armed for each request sent: cheaper
    // than a timer per call. Unreferenced while nothing that keeps the
    // process alive is in flight.
    this.watchdog = null;
    this.core = new TarvexClientCore(
      (kind, code, status, value) => this.settle(kind, code, status, value),
      eventLoopHelper(),
      lowLatency,
    );
  }

  // `keepAlive` false: waiting for the open does not hold the process open.
  open(path, keepAlive) {
    return this.enqueue(KIND.OPEN, path, undefined, keepAlive, null);
  }

  read(name, signal = null) {
    return this.enqueue(KIND.READ, name, undefined, true, signal);
  }

  write(name, value, signal = null) {
    return this.enqueue(KIND.WRITE, name, value, true, signal);
  }

  // Requests sent or queued, not yet answered.
  get pending() {
    return this.queue.length + (this.current ? 1 : 0);
  }

  // From now on the request in flight holds the process open.
  keepAlive() {
    if (this.current) {
      this.current.keepAlive = true;
      this.watchdog.ref();
    }
  }

  enqueue(kind, first, second, keepAlive, signal) {
    if (this.ended) return Promise.reject(tarvexError('ERR_TARVEX_LOST'));
    return new Promise((resolve, reject) => {
      const request = { kind, first, second, keepAlive, resolve, reject };
      if (signal) {
        const onAbort = () => this.aborted(request, abortError(signal));
        signal.addEventListener('abort', onAbort, { once: true });
        const forget = () => signal.removeEventListener('abort', onAbort);
        request.resolve = (v) => (forget(), resolve(v));
        request.reject = (e) => (forget(), reject(e));
      }
      this.queue.push(request);
      this.next();
    });
  }

  // A queued request just leaves the queue; one in the library cannot be
  // taken back, so it is given up on as a timed-out one is.
  aborted(request, error) {
    if (request === this.current) {
      this.current = null;
      this.hooks.stuck();
      const lost = tarvexError('ERR_TARVEX_LOST');
      lost.cause = error;
      // An open that never returned lost nothing: it never had a connection.
      this.end(error, request, request.kind !== KIND.OPEN, lost);
      return;
    }
    const at = this.queue.indexOf(request);
    if (at < 0) return;
    this.queue.splice(at, 1);
    request.reject(error);
  }

  next() {
    if (this.current || this.ended || this.queue.length === 0) return;
    const request = this.queue.shift();
    try {
      if (request.kind === KIND.READ) this.core.read(request.first);
      else if (request.kind === KIND.WRITE) this.core.write(request.first, request.second);
      else this.core.open(request.first);
    } catch (error) {
      request.reject(error);
      this.next();
      return;
    }
    this.current = request;
    this.arm(request.keepAlive);
  }

  arm(keepAlive) {
    if (this.watchdog) this.watchdog.refresh();
    else this.watchdog = setTimeout(() => this.timedOut(), this.timeout);
    if (keepAlive) this.watchdog.ref();
    else this.watchdog.unref();
  }

  settle(kind, code, status, value) {
    if (kind === KIND.CLOSED) {
      this.closed = true;
      this.hooks.closed();
      for (const resolve of this.closeWaiters.splice(0)) resolve();
      return;
    }
    const request = this.current;
    if (!request) return; // the answer of a request that already timed out
    this.current = null;
    if (this.queue.length === 0) this.watchdog.unref();
    if (code === CODE.LOST) {
      this.end(tarvexError('ERR_TARVEX_LOST'), request, true);
      return;
    }
    if (code === CODE.DONE) request.resolve(kind === KIND.READ ? value : undefined);
    else request.reject(failure(request, code, status));
    this.next();
  }

  // The watchdog went off: the request in flight, if any, was sent `timeout`
  // ms ago, since the watchdog is re-armed at every send.
  timedOut() {
    const request = this.current;
    if (!request) return;
    this.current = null;
    this.hooks.stuck();
    // An open that never returned lost nothing: it never had a connection.
    this.end(tarvexError('ERR_TARVEX_TIMEOUT', { timeout: this.timeout }), request, request.kind !== KIND.OPEN);
  }

  // The connection is over: the request that found it so rejects with
  // `error`, those queued behind it with a lost connection.
  end(error, request, lost, lostError = error) {
    if (this.ended) return;
    this.ended = true;
    clearTimeout(this.watchdog);
    if (request) request.reject(error);
    const queued = this.queue.splice(0);
    if (this.current) queued.unshift(this.current);
    this.current = null;
    for (const q of queued) q.reject(lost ? tarvexError('ERR_TARVEX_LOST') : error);
    this.core.close();
    if (lost) this.hooks.lost(lostError);
  }

  // Gives up on everything, the request in the library included, which
  // counts as stuck then.
  cancel(error) {
    if (this.current) this.aborted(this.current, error);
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

module.exports = { Connection };
