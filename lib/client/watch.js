'use strict';
// watch(): the library has no notifications, so the variables are polled.
// Every round reads each name; a value that differs from the last one seen
// (the first read counts) is yielded. Rounds without a connection are
// skipped, so a watch carries on across reconnections. With `errors`, a name
// the driver starts refusing is yielded once as { name, error }, and its next
// value counts as a change again. An aborted signal ends the watch as
// return() does; so does the client's stop(), through the signal it aborts.
//
// An iterator object rather than an async generator: a generator queues
// return() behind a pending next(), so a watch waiting for a change that
// never comes could not be ended.
const { argsError } = require('./errors');
const { whenAborted } = require('./abort');
const { stringList, fields, checkSignal, MAX_TIMER_MS } = require('./options');

const DEFAULT_INTERVAL_MS = 1000;
const DONE = Object.freeze({ value: undefined, done: true });

const validInterval = (v) => typeof v === 'number' && Number.isFinite(v) && v >= 1 && v <= MAX_TIMER_MS;

// Checks and copies the arguments; throws ERR_TARVEX_ARGS.
function watchSettings(args) {
  if (args.length < 1 || args.length > 2) throw argsError(`watch() takes names and options, not ${args.length} arguments`);
  const [names, options] = args;
  const list = stringList(names, 'names');
  if (list.length === 0) throw argsError('names must not be empty');
  const given = options === undefined ? {} : fields(options, ['interval', 'errors', 'signal'], 'options');
  const interval = given.interval === undefined ? DEFAULT_INTERVAL_MS : given.interval;
  const errors = given.errors === undefined ? false : given.errors;
  if (!validInterval(interval)) throw argsError(`options.interval must be a number of ms from 1 to ${MAX_TIMER_MS}`);
  if (typeof errors !== 'boolean') throw argsError('options.errors must be a boolean');
  const signal = checkSignal(given.signal, 'options.signal');
  return { names: [...new Set(list)], interval, errors, signal };
}

class Watch {
  #source; // { read(name), connected(), stopped(): AbortSignal, active: Set }
  #settings = null;
  #fault = null; // wrong arguments: the first next() rejects with it
  #state = 'new'; // new, then active until done
  #unlisten = null; // the abort listeners' removal
  #pending = []; // resolvers of next() calls waiting for a change
  #ready = []; // changes of the latest round not yet taken
  #polling = false;
  #rounds = 0;
  #timer = null;
  #wake = null;
  #last = new Map();
  #refused = new Set();

  constructor(source, args) {
    this.#source = source;
    try {
      this.#settings = watchSettings(args);
    } catch (error) {
      this.#fault = error;
    }
  }

  [Symbol.asyncIterator]() {
    return this;
  }

  next() {
    if (this.#state === 'new') {
      this.#state = 'active';
      if (this.#fault) {
        this.#state = 'done';
        return Promise.reject(this.#fault);
      }
      const signals = [this.#source.stopped(), this.#settings.signal].filter(Boolean);
      if (signals.some((signal) => signal.aborted)) {
        this.#state = 'done';
      } else {
        const { active } = this.#source;
        active.add(this);
        const forget = signals.map((signal) => whenAborted(signal, () => this.#end()));
        this.#unlisten = () => {
          active.delete(this);
          for (const f of forget) f();
        };
      }
    }
    if (this.#state === 'done') return Promise.resolve(DONE);
    return new Promise((resolve, reject) => {
      this.#pending.push({ resolve, reject });
      this.#pump();
    });
  }

  return(value) {
    this.#end();
    return Promise.resolve({ value, done: true });
  }

  throw(error) {
    this.#end();
    return Promise.reject(error);
  }

  // Over at once: every pending next() is done, the timer cleared. Reads of
  // a round in flight are left to finish; their values are dropped.
  #end() {
    if (this.#state === 'done') return;
    this.#state = 'done';
    clearTimeout(this.#timer);
    this.#timer = null;
    if (this.#wake) this.#wake();
    if (this.#unlisten) this.#unlisten();
    this.#ready = [];
    for (const { resolve } of this.#pending.splice(0)) resolve(DONE);
  }

  #pump() {
    while (this.#pending.length > 0 && this.#ready.length > 0) {
      this.#pending.shift().resolve({ value: this.#ready.shift(), done: false });
    }
    if (this.#pending.length === 0 || this.#polling || this.#state !== 'active') return;
    this.#polling = true;
    this.#poll().then(
      () => {
        this.#polling = false;
        this.#pump();
      },
      (error) => {
        this.#polling = false;
        const first = this.#pending.shift();
        this.#end();
        if (first) first.reject(error);
      });
  }

  // Rounds, an interval apart, until one has changes or the watch ends.
  async #poll() {
    const { names, interval } = this.#settings;
    for (;;) {
      if (this.#rounds++ > 0) await this.#sleep(interval);
      if (this.#state !== 'active') return;
      if (!this.#source.connected()) continue;
      const results = await Promise.allSettled(names.map((name) => this.#source.read(name)));
      if (this.#state !== 'active') return;
      results.forEach((result, i) => this.#note(names[i], result));
      if (this.#ready.length > 0) return;
    }
  }

  #note(name, { status, value, reason }) {
    if (status !== 'fulfilled') {
      if (!this.#settings.errors || reason.code !== 'ERR_TARVEX_FAILED' || this.#refused.has(name)) return;
      this.#refused.add(name);
      this.#last.delete(name);
      this.#ready.push({ name, error: reason });
      return;
    }
    this.#refused.delete(name);
    if (this.#last.has(name) && this.#last.get(name) === value) return;
    const previous = this.#last.get(name);
    this.#last.set(name, value);
    this.#ready.push({ name, value, previous });
  }

  #sleep(ms) {
    return new Promise((resolve) => {
      this.#wake = () => {
        this.#wake = null;
        resolve();
      };
      this.#timer = setTimeout(this.#wake, ms);
    });
  }
}

// source: what the watch needs of its client: read(name), connected(),
// stopped() giving the AbortSignal that the client's next stop() aborts, and
// a Set `active` the watch is in while it runs.
function watchVariables(source, args) {
  return new Watch(source, args);
}

module.exports = { watchVariables };
