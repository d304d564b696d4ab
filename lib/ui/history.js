'use strict';
// A variable's latest changes, at most `capacity` of them: a ring, so that
// a long-running page costs the same memory on its first day and its tenth.

class History {
  #items;
  #start = 0;
  #size = 0;

  constructor(capacity) {
    this.#items = new Array(capacity);
  }

  get size() {
    return this.#size;
  }

  push(item) {
    const capacity = this.#items.length;
    this.#items[(this.#start + this.#size) % capacity] = item;
    if (this.#size < capacity) this.#size++;
    else this.#start = (this.#start + 1) % capacity;
  }

  // The latest `count` (all by default), oldest first.
  latest(count = this.#size) {
    const n = Math.min(count, this.#size);
    const out = new Array(n);
    for (let i = 0; i < n; i++) out[i] = this.#items[(this.#start + this.#size - n + i) % this.#items.length];
    return out;
  }
}

module.exports = { History };
