'use strict';
// The driver node's opt-in queue: while the driver is away, calls wait (at
// most `size` of them, each at most `age` ms) instead of failing at once,
// and go out in their order once it is back. A call that does not fit, or
// waits too long, is dropped: its promise rejects with `dropped(reason)`,
// which the node reports through done(), so a Catch node sees it.
class CallQueue {
  #size;
  #age;
  #dropped;
  #waiting = [];

  // dropped(kind, values): the Error a dropped call rejects with.
  constructor({ size, age, dropped }) {
    this.#size = size;
    this.#age = age;
    this.#dropped = dropped;
  }

  get enabled() {
    return this.#size > 0;
  }

  get length() {
    return this.#waiting.length;
  }

  // Resolves with what run() gives once the driver is back.
  add(run) {
    if (this.#waiting.length >= this.#size) return Promise.reject(this.#dropped('queueFull', { size: this.#size }));
    return new Promise((resolve, reject) => {
      const entry = { run, resolve, reject };
      entry.timer = setTimeout(() => {
        this.#waiting.splice(this.#waiting.indexOf(entry), 1);
        reject(this.#dropped('queueAged', { age: this.#age }));
      }, this.#age);
      this.#waiting.push(entry);
    });
  }

  // Every waiting call goes out, in order; the client keeps that order.
  flush() {
    for (const entry of this.#waiting.splice(0)) {
      clearTimeout(entry.timer);
      let call;
      try {
        call = Promise.resolve(entry.run());
      } catch (error) {
        call = Promise.reject(error);
      }
      call.then(entry.resolve, entry.reject);
    }
  }

  // The flow stops: every waiting call rejects with `error`.
  clear(error) {
    for (const entry of this.#waiting.splice(0)) {
      clearTimeout(entry.timer);
      entry.reject(error);
    }
  }
}

module.exports = { CallQueue };
