'use strict';
// A fake of the addon's client core (the contract of lib/client/native_core.js)
// in JavaScript, over a fake driver of the test's: each core runs its requests
// one at a time, in order, answering each through its callback on a later
// turn of the event loop, as the request thread does. The driver keeps the
// variables, a log of when each request began and ended on which connection,
// and the faults a test asks for: requests held until released, opens
// refused past a share of connections, and a drop of every connection.
// With `callMs`, the cores bring a clock of the driver's own, which each
// answer moves on by that much: the pool then sees calls of that length.
const kinds = Object.freeze({ OPEN: 1, READ: 2, WRITE: 3, CLOSED: 4 });
const codes = Object.freeze({ DONE: 0, FAILED: 1, LOST: 2, OPEN_FAILED: 3, UNTERMINATED: 4 });
const constants = Object.freeze({ kinds, codes });

class FakeDriver {
  constructor({ share = Infinity, callMs } = {}) {
    this.share = share; // connections it accepts at once
    this.callMs = callMs;
    this.time = 0; // ms, the clock's, with callMs
    this.vars = new Map();
    this.log = []; // { conn, op, name, at: 'begin' | 'end' }
    this.connected = new Set(); // the cores with an open connection
    this.most = 0; // the most connections open at once
    this.refused = 0;
    this.holds = new Map(); // name -> [release functions]
    this.heldNames = new Map(); // name -> how many more requests on it to hold
    this.generation = 0; // drop() makes every older connection lost
    this.up = true;
    this.cores = new Set();
  }

  // Whether nothing runs or waits in the driver but the held requests.
  quiet() {
    let held = 0;
    for (const go of this.holds.values()) held += go.length;
    let busy = 0;
    for (const core of this.cores) busy += (core.busy ? 1 : 0) + core.requests.length;
    return busy === held;
  }

  // The next `times` requests on `name` wait in the driver until release(name).
  hold(name, times = Infinity) {
    this.heldNames.set(name, times);
  }

  release(name) {
    this.heldNames.delete(name);
    for (const go of this.holds.get(name) || []) go();
    this.holds.delete(name);
  }

  // Every connection open now is lost at its next request.
  drop() {
    this.generation += 1;
  }

  began(op, name) {
    return this.log.filter((e) => e.at === 'begin' && e.op === op && e.name === name);
  }

  // The index in the log of the first entry matching.
  index(at, op, name) {
    return this.log.findIndex((e) => e.at === at && e.op === op && e.name === name);
  }

  // The Core class of this driver, for withCore().
  core() {
    const driver = this;
    let ids = 0;
    class Core {
      constructor(callback) {
        this.id = ++ids;
        this.callback = callback;
        this.requests = [];
        this.busy = false;
        this.open_ = false;
        this.closed = false;
        this.generation = driver.generation;
        driver.cores.add(this);
      }

      open(path) {
        this.submit(kinds.OPEN, path);
      }

      read(name) {
        this.submit(kinds.READ, name);
      }

      write(name, value) {
        this.submit(kinds.WRITE, name, value);
      }

      close() {
        if (this.closed) return;
        this.closed = true;
        this.requests.push({ kind: kinds.CLOSED });
        this.next();
      }

      submit(kind, name, value) {
        if (this.closed) throw new Error('submitted after close');
        this.requests.push({ kind, name, value });
        this.next();
      }

      next() {
        if (this.busy || this.requests.length === 0) return;
        this.busy = true;
        setImmediate(() => this.run(this.requests.shift()));
      }

      async run(request) {
        if (request.kind === kinds.CLOSED) {
          driver.connected.delete(this);
          this.callback(kinds.CLOSED, codes.DONE, 0, undefined);
          return;
        }
        const op = ['', 'open', 'read', 'write'][request.kind];
        driver.log.push({ conn: this.id, op, name: request.name, at: 'begin' });
        const left = driver.heldNames.get(request.name);
        if (left) {
          if (left === 1) driver.heldNames.delete(request.name);
          else driver.heldNames.set(request.name, left - 1);
          await new Promise((go) => {
            if (!driver.holds.has(request.name)) driver.holds.set(request.name, []);
            driver.holds.get(request.name).push(go);
          });
        }
        if (driver.callMs !== undefined) driver.time += driver.callMs;
        const [code, value] = this.answer(request);
        driver.log.push({ conn: this.id, op, name: request.name, at: 'end' });
        this.busy = false;
        this.callback(request.kind, code, code === codes.FAILED ? -1 : 0, value);
        this.next();
      }

      answer(request) {
        if (request.kind === kinds.OPEN) {
          if (!driver.up || driver.connected.size >= driver.share) {
            driver.refused += 1;
            return [codes.OPEN_FAILED];
          }
          driver.connected.add(this);
          driver.most = Math.max(driver.most, driver.connected.size);
          this.generation = driver.generation;
          return [codes.DONE];
        }
        if (!driver.up || this.generation !== driver.generation) {
          driver.connected.delete(this);
          return [codes.LOST];
        }
        if (request.kind === kinds.WRITE) {
          driver.vars.set(request.name, request.value);
          return [codes.DONE];
        }
        return driver.vars.has(request.name) ? [codes.DONE, driver.vars.get(request.name)] : [codes.FAILED];
      }
    }
    const clock = driver.callMs === undefined ? undefined : () => driver.time;
    return { Core, helper: () => null, constants, clock };
  }
}

module.exports = { FakeDriver, constants };
