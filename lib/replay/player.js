'use strict';
// Plays a recording's changes into a daemon, in order: at the recording's
// pace (`speed` times faster), or each change as soon as a client has read
// the one before (`asFastAsRead`). Its progress can be awaited: a line of
// the file, a time of the recording, the end.
const { applyEntry } = require('./apply');
const { untilRead } = require('./read_wait');
const { callCount } = require('../control/calls');

const HEADER_LINE = 1;

class Replay {
  #control;
  #entries;
  #settings;
  #applied = 0; // how many entries are in the daemon
  #waiters = []; // { test(), resolve, reject }
  #stopped = false;
  #outcome = null; // null while it runs, then { error } (error null when whole)
  #wake = null;

  constructor(control, recording, settings) {
    this.#control = control;
    this.#entries = recording.entries;
    this.#settings = settings;
    this.lines = HEADER_LINE + recording.entries.length;
    this.done = this.#run();
    this.done.catch(() => {}); // a caller that never awaits it is no unhandled rejection
  }

  // The file's line of the latest change applied (1, the header, before any).
  get line() {
    return this.#applied === 0 ? HEADER_LINE : this.#entries[this.#applied - 1].line;
  }

  // Resolves once line `line` is applied, or once every change up to `time`
  // ms of the recording is; rejects if the replay ends first.
  reached({ line, time } = {}) {
    if ((line === undefined) === (time === undefined)) return Promise.reject(new TypeError('reached() takes { line } or { time }'));
    if (line !== undefined && (!Number.isInteger(line) || line < 1)) return Promise.reject(new RangeError('line must be a whole number from 1'));
    if (time !== undefined && (typeof time !== 'number' || !(time >= 0))) return Promise.reject(new RangeError('time must be a number of ms from 0'));
    if (line > this.lines) return Promise.reject(new RangeError(`the recording has ${this.lines} lines, not ${line}`));
    const test = line !== undefined ? () => this.line >= line : () => this.#timeReached(time);
    if (test()) return Promise.resolve();
    return new Promise((resolve, reject) => {
      if (this.#outcome) reject(this.#endedEarly());
      else this.#waiters.push({ test, resolve, reject });
    });
  }

  // Ends the replay after the change being applied; `done` then resolves.
  stop() {
    this.#stopped = true;
    if (this.#wake) this.#wake();
    return this.done.catch(() => {});
  }

  #timeReached(time) {
    const next = this.#entries[this.#applied];
    return next === undefined || next.t > time;
  }

  async #run() {
    const { speed, asFastAsRead, readTimeoutMs } = this.#settings;
    const failing = new Set();
    const origin = performance.now();
    try {
      for (const entry of this.#entries) {
        if (!asFastAsRead) await this.#until(origin + entry.t / speed);
        if (this.#stopped) break;
        try {
          await applyEntry(this.#control, entry, failing);
          if (asFastAsRead) {
            const from = await callCount(this.#control);
            await untilRead(this.#control, entry.name, from, { ms: readTimeoutMs, stopped: () => this.#stopped });
          }
        } catch (error) {
          throw new Error(`replay: line ${entry.line} (${JSON.stringify(entry.name)}): ${error.message}`);
        }
        this.#applied++;
        this.#settle();
      }
    } catch (error) {
      this.#finish(error);
      throw error;
    }
    this.#finish(null);
    return { lines: this.line, changes: this.#applied, stopped: this.#stopped && this.#applied < this.#entries.length };
  }

  async #until(due) {
    const wait = due - performance.now();
    if (wait <= 0) return;
    await new Promise((resolve) => {
      const timer = setTimeout(resolve, wait);
      this.#wake = () => {
        clearTimeout(timer);
        resolve();
      };
    });
    this.#wake = null;
  }

  #settle() {
    this.#waiters = this.#waiters.filter((w) => {
      if (!w.test()) return true;
      w.resolve();
      return false;
    });
  }

  #finish(error) {
    this.#outcome = { error };
    this.#settle();
    for (const w of this.#waiters.splice(0)) w.reject(this.#endedEarly());
  }

  #endedEarly() {
    const { error } = this.#outcome;
    if (error) return new Error(`the replay ended early: ${error.message}`, { cause: error });
    return new Error(`the replay was stopped at line ${this.line}`);
  }
}

module.exports = { Replay };
