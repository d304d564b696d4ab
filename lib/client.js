'use strict';
// TarvexClient: the driver's variables through Promises. Library calls run on
// a native thread per connection, so neither a slow nor a stuck driver blocks
// the event loop; a lost connection is reopened with a bounded back-off.
// A call that never returns keeps its thread and socket, so only a few such
// connections may pile up before reopening waits for one to come back.
const { EventEmitter } = require('events');
const { Connection } = require('./client_connection');
const { tarvexError, argsError } = require('./client_errors');
const { clientOptions, stringList, backoff, isPlainString, MAX_TIMER_MS } = require('./client_options');
const { watchVariables, WATCH_HOOKS } = require('./client_watch');

// idle: never started, or the tries to open ran out; connecting: start() is
// trying; reconnecting: the connection was lost and is being reopened.
const STATE = { IDLE: 'idle', CONNECTING: 'connecting', CONNECTED: 'connected', RECONNECTING: 'reconnecting', STOPPED: 'stopped' };

// Connections whose call timed out and has not returned from the library yet.
const MAX_STUCK = 2;

const rejectArgs = (detail) => Promise.reject(argsError(detail));
const count = (method, n, args) => `${method} takes ${n} argument${n === 1 ? '' : 's'}, not ${args.length}`;

class TarvexClient extends EventEmitter {
  #options;
  #state = STATE.IDLE;
  #connection = null;
  #retryTimer = null;
  #attempt = 0;
  #waiters = []; // start() calls waiting for a connection
  #watches = new Set();
  #stuck = new Set();
  #held = false; // an open waits for a stuck connection to come back

  constructor(options) {
    super();
    this.#options = clientOptions(options);
  }

  isConnected() {
    return this.#state === STATE.CONNECTED;
  }

  // Resolves once connected. With reconnect, a failed open is tried again
  // with the back-off, and start() rejects only when the tries run out.
  start(...args) {
    if (args.length !== 0) return rejectArgs(count('start()', 0, args));
    if (this.#state === STATE.CONNECTED) return Promise.resolve();
    const connected = new Promise((resolve, reject) => this.#waiters.push({ resolve, reject }));
    if (this.#state === STATE.IDLE || this.#state === STATE.STOPPED) {
      this.#state = STATE.CONNECTING;
      this.#attempt = 0;
      this.#open();
    } else {
      // A reconnection going on in the background now has someone waiting.
      if (this.#retryTimer) this.#retryTimer.ref();
      if (this.#connection) this.#connection.keepAlive();
    }
    return connected;
  }

  #newConnection() {
    const connection = new Connection(this.#options.timeout, {
      lost: (error) => this.#lost(connection, error),
      stuck: () => this.#stuck.add(connection),
      closed: () => this.#released(connection),
    });
    this.#connection = connection;
    return connection;
  }

  async #open() {
    clearTimeout(this.#retryTimer);
    this.#retryTimer = null;
    this.#held = false;
    if (this.#stuck.size >= MAX_STUCK) {
      this.#hold();
      return;
    }
    let connection;
    try {
      connection = this.#newConnection();
    } catch (error) {
      // No thread could be made for it: as good as a failed open.
      this.#connection = null;
      this.#giveUp(error);
      return;
    }
    try {
      // Someone awaiting start() keeps the process running; a reconnection
      // in the background does not.
      await connection.open(this.#options.path, this.#waiters.length > 0);
    } catch (error) {
      if (this.#connection !== connection) return; // stopped meanwhile
      this.#connection = null;
      connection.abandon(error);
      const { reconnect } = this.#options;
      if (reconnect && this.#attempt < reconnect.retries) this.#scheduleRetry();
      else this.#giveUp(error);
      return;
    }
    if (this.#connection === connection) this.#connected();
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
    // Does nothing but keep the process running for an awaited start().
    this.#retryTimer = setTimeout(() => this.#open(), MAX_TIMER_MS);
    if (this.#waiters.length === 0) this.#retryTimer.unref();
    if (this.listenerCount('error') > 0) this.emit('error', error);
  }

  // A connection's thread is done with the library.
  #released(connection) {
    if (!this.#stuck.delete(connection) || !this.#held) return;
    if (this.#state === STATE.CONNECTING || this.#state === STATE.RECONNECTING) this.#open();
  }

  #connected() {
    this.#state = STATE.CONNECTED;
    this.#attempt = 0;
    for (const w of this.#waiters.splice(0)) w.resolve();
    this.emit('connect');
  }

  #lost(connection, error) {
    if (this.#connection !== connection) return;
    this.#connection = null;
    const { reconnect } = this.#options;
    this.#state = reconnect && reconnect.retries > 0 ? STATE.RECONNECTING : STATE.IDLE;
    // A listener that throws must not leave the client without its reconnection.
    try {
      this.emit('lost', error);
    } finally {
      if (this.#state === STATE.RECONNECTING && !this.#connection && !this.#retryTimer) this.#scheduleRetry();
    }
  }

  #scheduleRetry() {
    this.#attempt += 1;
    const delay = backoff(this.#options.reconnect, this.#attempt);
    const state = this.#state;
    try {
      this.emit('reconnecting', { attempt: this.#attempt, delay });
    } finally {
      // Unless a listener stopped or restarted the client meanwhile.
      if (this.#state === state && !this.#connection) {
        this.#retryTimer = setTimeout(() => this.#open(), delay);
        if (this.#waiters.length === 0) this.#retryTimer.unref();
      }
    }
  }

  #giveUp(error) {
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
    return this.#state === STATE.CONNECTED ? this.#connection : null;
  }

  read(...args) {
    const [name] = args;
    if (args.length !== 1) return rejectArgs(count('read()', 1, args));
    if (!isPlainString(name)) return rejectArgs('name must be a string without NUL');
    const connection = this.#live();
    return connection ? connection.read(name) : Promise.reject(tarvexError('ERR_TARVEX_NOT_CONNECTED'));
  }

  write(...args) {
    const [name, value] = args;
    if (args.length !== 2) return rejectArgs(count('write()', 2, args));
    if (!isPlainString(name)) return rejectArgs('name must be a string without NUL');
    if (!isPlainString(value)) return rejectArgs('value must be a string without NUL');
    const connection = this.#live();
    return connection ? connection.write(name, value) : Promise.reject(tarvexError('ERR_TARVEX_NOT_CONNECTED'));
  }

  readMany(...args) {
    if (args.length !== 1) return rejectArgs(count('readMany()', 1, args));
    let names;
    try {
      names = stringList(args[0], 'names');
    } catch (error) {
      return Promise.reject(error);
    }
    const connection = this.#live();
    if (!connection) return Promise.reject(tarvexError('ERR_TARVEX_NOT_CONNECTED'));
    // Queued at once, answered in order: the first to fail is the first rejection.
    return Promise.all(names.map((name) => connection.read(name))).then((values) =>
      Object.fromEntries(names.map((name, i) => [name, values[i]])));
  }

  async stop(...args) {
    if (args.length !== 0) throw argsError(count('stop()', 0, args));
    const stopped = tarvexError('ERR_TARVEX_STOPPED');
    this.#state = STATE.STOPPED;
    clearTimeout(this.#retryTimer);
    this.#retryTimer = null;
    this.#held = false;
    this.#attempt = 0;
    for (const w of this.#waiters.splice(0)) w.reject(stopped);
    for (const end of [...this.#watches]) end();
    const connection = this.#connection;
    this.#connection = null;
    if (connection) await connection.close(stopped);
  }

  watch(...args) {
    return watchVariables(this, args);
  }

  // For watches: whether the client was stopped, and a way to be ended by stop().
  get [WATCH_HOOKS]() {
    return {
      stopped: () => this.#state === STATE.STOPPED,
      add: (end) => {
        this.#watches.add(end);
        return () => this.#watches.delete(end);
      },
    };
  }
}

module.exports = { TarvexClient };
