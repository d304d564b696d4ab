'use strict';
// One library client, on a native thread of its own: requests go out one at a
// time in the order they were made, each bounded by the timeout. A request
// that times out or finds the connection lost ends this connection for good;
// its handle is closed by the thread once the library call has returned.
const { TarvexClientCore } = require('./native');
const { tarvexError, failedError } = require('./client_errors');

const KIND = { OPEN: 0, READ: 1, WRITE: 2, CLOSED: 3 };
const STATUS_OK = 0;
const STATUS_LOST = -2147483648;

class Connection {
  // onLost(error) is called once, when a request finds the connection gone.
  constructor(timeout, onLost) {
    this.timeout = timeout;
    this.onLost = onLost;
    this.queue = [];
    this.current = null;
    this.ended = false;
    this.closed = false;
    this.closeWaiters = [];
    this.core = new TarvexClientCore((kind, status, value) => this.settle(kind, status, value));
  }

  // `keepAlive` false: the request's timer does not hold the process open.
  open(path, keepAlive) {
    return this.enqueue(KIND.OPEN, [path], keepAlive, (status) =>
      status === STATUS_OK ? undefined : tarvexError('ERR_TARVEX_OPEN'));
  }

  read(name, keepAlive = true) {
    return this.enqueue(KIND.READ, [name], keepAlive, (status) =>
      status === STATUS_OK ? undefined : failedError(`Couldn't read ${name}`, status));
  }

  write(name, value, keepAlive = true) {
    return this.enqueue(KIND.WRITE, [name, value], keepAlive, (status) =>
      status === STATUS_OK ? undefined : failedError(`Couldn't write ${value} to ${name}`, status));
  }

  // From now on the request in flight holds the process open.
  keepAlive() {
    if (this.current) this.current.timer.ref();
  }

  enqueue(kind, args, keepAlive, check) {
    if (this.ended) return Promise.reject(tarvexError('ERR_TARVEX_LOST'));
    return new Promise((resolve, reject) => {
      this.queue.push({ kind, args, keepAlive, check, resolve, reject, timer: null });
      this.next();
    });
  }

  next() {
    if (this.current || this.ended || this.queue.length === 0) return;
    const request = this.queue.shift();
    const method = request.kind === KIND.OPEN ? 'open' : request.kind === KIND.READ ? 'read' : 'write';
    try {
      this.core[method](...request.args);
    } catch (error) {
      request.reject(error);
      this.next();
      return;
    }
    this.current = request;
    request.timer = setTimeout(() => this.timedOut(request), this.timeout);
    if (!request.keepAlive) request.timer.unref();
  }

  settle(kind, status, value) {
    if (kind === KIND.CLOSED) {
      this.closed = true;
      for (const resolve of this.closeWaiters.splice(0)) resolve();
      return;
    }
    const request = this.current;
    if (!request) return; // the answer of a request that already timed out
    this.current = null;
    clearTimeout(request.timer);
    if (status === STATUS_LOST && kind !== KIND.OPEN) {
      this.end(tarvexError('ERR_TARVEX_LOST'), request, true);
      return;
    }
    const failure = request.check(status);
    if (failure) request.reject(failure);
    else request.resolve(kind === KIND.READ ? value : undefined);
    this.next();
  }

  timedOut(request) {
    if (this.current !== request) return;
    this.current = null;
    // An open that never returned lost nothing: it never had a connection.
    this.end(tarvexError('ERR_TARVEX_TIMEOUT', { timeout: this.timeout }), request, request.kind !== KIND.OPEN);
  }

  // The connection is over: the request that found it so rejects with
  // `error`, those queued behind it with a lost connection.
  end(error, request, lost) {
    if (this.ended) return;
    this.ended = true;
    if (request) request.reject(error);
    const queued = this.queue.splice(0);
    if (this.current) queued.unshift(this.current);
    this.current = null;
    for (const q of queued) {
      clearTimeout(q.timer);
      q.reject(lost ? tarvexError('ERR_TARVEX_LOST') : error);
    }
    this.core.close();
    if (lost) this.onLost(error);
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
