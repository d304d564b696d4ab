'use strict';
// TarvexClient: the driver's variables through Promises. Library calls run on
// a native thread per connection, so neither a slow nor a stuck driver blocks
// the event loop; a lost connection is reopened with a bounded back-off.
const { EventEmitter } = require('events');
const { Connection } = require('./client_connection');
const { tarvexError } = require('./client_errors');
const { clientOptions, backoff, isPlainString } = require('./client_options');
const { watchVariables, WATCH_HOOKS } = require('./client_watch');

// idle: never started, or every start or reconnection failed.
const STATE = { IDLE: 'idle', CONNECTING: 'connecting', CONNECTED: 'connected', RECONNECTING: 'reconnecting', STOPPED: 'stopped' };

const rejectArgs = () => Promise.reject(tarvexError('ERR_TARVEX_ARGS'));

class TarvexClient extends EventEmitter {
  #options;
  #state = STATE.IDLE;
  #connection = null;
  #starting = null;
  #retryTimer = null;
  #attempt = 0;
  #waiters = []; // start() calls waiting for a reconnection
  #watches = new Set();

  constructor(options) {
    super();
    this.#options = clientOptions(options);
  }

  isConnected() {
    return this.#state === STATE.CONNECTED;
  }

  start(...args) {
    if (args.length !== 0) return rejectArgs();
    switch (this.#state) {
      case STATE.CONNECTED:
        return Promise.resolve();
      case STATE.CONNECTING:
        return this.#starting;
      case STATE.RECONNECTING:
        return new Promise((resolve, reject) => this.#waiters.push({ resolve, reject }));
      default:
        this.#starting = this.#firstOpen();
        return this.#starting;
    }
  }

  async #firstOpen() {
    this.#state = STATE.CONNECTING;
    const connection = this.#newConnection();
    try {
      await connection.open(this.#options.path, true);
    } catch (error) {
      if (this.#connection === connection) {
        this.#connection = null;
        this.#state = STATE.IDLE;
        connection.close(error);
      }
      throw error;
    } finally {
      this.#starting = null;
    }
    this.#connected();
  }

  #newConnection() {
    const connection = new Connection(this.#options.timeout, (error) => this.#lost(connection, error));
    this.#connection = connection;
    return connection;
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
    this.#state = this.#options.reconnect ? STATE.RECONNECTING : STATE.IDLE;
    this.emit('lost', error);
    if (this.#state === STATE.RECONNECTING) this.#scheduleRetry();
  }

  #scheduleRetry() {
    this.#attempt += 1;
    const delay = backoff(this.#options.reconnect, this.#attempt);
    this.emit('reconnecting', { attempt: this.#attempt, delay });
    if (this.#state !== STATE.RECONNECTING) return; // a listener stopped the client
    // An idle client keeps nothing running, not even its reconnection.
    this.#retryTimer = setTimeout(() => this.#retry(), delay);
    this.#retryTimer.unref();
  }

  async #retry() {
    this.#retryTimer = null;
    const connection = this.#newConnection();
    try {
      await connection.open(this.#options.path, false);
    } catch (error) {
      if (this.#connection !== connection) return;
      this.#connection = null;
      connection.close(error);
      if (this.#attempt < this.#options.reconnect.retries) {
        this.#scheduleRetry();
      } else {
        this.#giveUp(error);
      }
      return;
    }
    if (this.#connection === connection) this.#connected();
  }

  #giveUp(error) {
    this.#state = STATE.IDLE;
    this.#attempt = 0;
    for (const w of this.#waiters.splice(0)) w.reject(error);
    // 'error' without a listener would end the process; a service that does
    // not listen learns of it from its next call.
    if (this.listenerCount('error') > 0) this.emit('error', error);
  }

  // Calls reach the library only while connected: no hidden queue.
  #live() {
    return this.#state === STATE.CONNECTED ? this.#connection : null;
  }

  read(...args) {
    if (args.length !== 1 || !isPlainString(args[0])) return rejectArgs();
    const connection = this.#live();
    return connection ? connection.read(args[0]) : Promise.reject(tarvexError('ERR_TARVEX_NOT_CONNECTED'));
  }

  write(...args) {
    if (args.length !== 2 || !isPlainString(args[0]) || !isPlainString(args[1])) return rejectArgs();
    const connection = this.#live();
    return connection ? connection.write(args[0], args[1]) : Promise.reject(tarvexError('ERR_TARVEX_NOT_CONNECTED'));
  }

  readMany(...args) {
    const [names] = args;
    if (args.length !== 1 || !Array.isArray(names) || !names.every(isPlainString)) return rejectArgs();
    const connection = this.#live();
    if (!connection) return Promise.reject(tarvexError('ERR_TARVEX_NOT_CONNECTED'));
    // Queued at once, answered in order: the first to fail is the first rejection.
    return Promise.all(names.map((name) => connection.read(name))).then((values) =>
      Object.fromEntries(names.map((name, i) => [name, values[i]])));
  }

  async stop(...args) {
    if (args.length !== 0) throw tarvexError('ERR_TARVEX_ARGS');
    const stopped = tarvexError('ERR_TARVEX_STOPPED');
    this.#state = STATE.STOPPED;
    clearTimeout(this.#retryTimer);
    this.#retryTimer = null;
    this.#attempt = 0;
    for (const w of this.#waiters.splice(0)) w.reject(stopped);
    for (const end of [...this.#watches]) end();
    const connection = this.#connection;
    this.#connection = null;
    if (connection) await connection.close(stopped);
  }

  watch(names, options) {
    return watchVariables(this, names, options);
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
