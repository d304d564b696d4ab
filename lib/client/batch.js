'use strict';
// The reads of one readMany(): each is a read of its own in the pool's queue,
// and together they settle one Promise, with no Promise per name. It settles
// once every read has: with the values by name, or with the first failure in
// the order of the names, whichever came back first (the AbortError alone
// once the signal aborted).
const { abortError } = require('./errors');

class Batch {
  constructor(names, signal, resolve, reject) {
    this.names = names;
    this.signal = signal;
    this.resolve = resolve;
    this.reject = reject;
    this.values = new Array(names.length);
    this.left = names.length;
    this.failedAt = names.length; // the first name whose read failed
    this.failure = undefined;
  }

  settle(index, failed, outcome) {
    if (failed) {
      if (index < this.failedAt) {
        this.failedAt = index;
        this.failure = outcome;
      }
    } else {
      this.values[index] = outcome;
    }
    if (--this.left > 0) return;
    if (this.failedAt < this.names.length) {
      this.reject(this.signal && this.signal.aborted ? abortError(this.signal) : this.failure);
      return;
    }
    this.resolve(byName(this.names, this.values));
  }
}

// The values as own properties in the order of the names, "__proto__" too;
// of a name given twice, the later read's value.
function byName(names, values) {
  const out = {};
  for (let i = 0; i < names.length; i++) {
    if (names[i] === '__proto__') {
      Object.defineProperty(out, '__proto__', { value: values[i], enumerable: true, writable: true, configurable: true });
    } else {
      out[names[i]] = values[i];
    }
  }
  return out;
}

// One name's read, as the pool queues a call: resolve() and reject() settle
// its part of the batch.
class BatchRead {
  constructor(batch, index, seq) {
    this.kind = 'read';
    this.name = batch.names[index];
    this.value = undefined;
    this.signal = batch.signal;
    this.seq = seq;
    this.forget = null;
    this.batch = batch;
    this.index = index;
  }

  resolve(value) {
    this.batch.settle(this.index, false, value);
  }

  reject(error) {
    this.batch.settle(this.index, true, error);
  }
}

module.exports = { Batch, BatchRead };
