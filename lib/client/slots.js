'use strict';
// The library connections of the whole process, shared by all its clients.
// Each connection is a thread here and a slot in the driver, which gives each
// user a share of its slots (tarvexd --max-clients-per-user): a service of
// many clients must leave room in it for the user's other processes. So the
// process holds at most `limit` connections. A client takes a free slot for
// an extra connection, never one another client holds; a client with none
// waits, and the clients holding the most give back one that is idle.
const os = require('os');
const util = require('util');
const { argsError } = require('./errors');

const debug = util.debuglog('tarvex');

// More than about four connections per CPU only add threads that wait for
// the CPU; eight at least, so one client's batch of 16 reads takes two round
// trips. The environment variable sets another bound.
const PER_CPU = 4;
const LEAST = 8;
const MOST = 4096;
const ENV = 'TARVEX_MAX_CONNECTIONS';

// The CPUs the process may run on (its affinity mask), where Node tells.
const usableCpus = () => (typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length || 1);

function limitFrom(env = process.env[ENV], cpus = usableCpus()) {
  if (env === undefined || env === '') return Math.min(MOST, Math.max(LEAST, PER_CPU * cpus));
  const n = Number(env);
  if (!Number.isInteger(n) || n < 1 || n > MOST || !/^\d+$/.test(env.trim())) {
    throw argsError(`${ENV} must be a whole number from 1 to ${MOST}`);
  }
  return n;
}

class Slots {
  #limit = null;
  #held = 0;
  #holders = new Map(); // holder -> connections it holds
  #waiting = []; // holders without a connection, in the order they asked
  #refusals = 0; // extra connections refused since one was last granted

  // `limit`: a bound of its own (a test's), instead of the environment's.
  constructor(limit = null) {
    this.#limit = limit;
  }

  // Read once, at the first client: throws ERR_TARVEX_ARGS for a bad value.
  get limit() {
    if (this.#limit === null) this.#limit = limitFrom();
    return this.#limit;
  }

  get held() {
    return this.#held;
  }

  // Whether a client without a connection waits for one.
  get starving() {
    return this.#waiting.length > 0;
  }

  // Whether another connection would go past the bound.
  get full() {
    return this.#held >= this.limit;
  }

  // A slot for an extra connection, if one is free and nobody waits for a
  // first one; false, with a debug line once per run of refusals.
  take(holder) {
    if (this.#held < this.limit && this.#waiting.length === 0) {
      this.#grant(holder);
      return true;
    }
    if (this.#refusals++ === 0) {
      debug('no slot for another connection: the process holds %d of its %d (%s)', this.#held, this.limit, ENV);
    }
    return false;
  }

  // A slot for a holder's first connection: granted() now or once one is
  // given back; the holders with the most meanwhile give an idle one back.
  // Returns the function that stops the wait.
  wait(holder, granted) {
    if (this.#held < this.limit) {
      this.#grant(holder);
      granted();
      return () => {};
    }
    const entry = { holder, granted };
    this.#waiting.push(entry);
    debug('waiting for a connection slot: the process holds %d of its %d (%s)', this.#held, this.limit, ENV);
    this.#reclaim();
    return () => {
      const at = this.#waiting.indexOf(entry);
      if (at >= 0) this.#waiting.splice(at, 1);
    };
  }

  // A connection's thread has let its handle go.
  give(holder) {
    const n = this.#holders.get(holder);
    if (n === undefined) return;
    if (n === 1) this.#holders.delete(holder);
    else this.#holders.set(holder, n - 1);
    this.#held -= 1;
    const next = this.#waiting.shift();
    if (!next) return;
    this.#grant(next.holder);
    next.granted();
    if (this.#waiting.length > 0) this.#reclaim();
  }

  // How many connections `holder` holds.
  count(holder) {
    return this.#holders.get(holder) || 0;
  }

  #grant(holder) {
    this.#holders.set(holder, this.count(holder) + 1);
    this.#held += 1;
    this.#refusals = 0;
  }

  // Asks the holders, the most first, for an idle connection back.
  #reclaim() {
    const wanting = new Set(this.#waiting.map((w) => w.holder));
    const ranked = [...this.#holders].filter(([h]) => !wanting.has(h)).sort((a, b) => b[1] - a[1]);
    for (const [holder] of ranked) if (holder.giveBack()) return;
  }
}

// Why a client got no connection at all, as `cause` of its ERR_TARVEX_OPEN:
// the fields and kind of a diagnosis (see ../cli/diagnose.js), here the
// process's own bound rather than the driver's.
const refusedCause = (path, held, limit, waitedMs) => Object.freeze({
  path,
  kind: 'refused',
  reason: `no connection slot left for this client within ${waitedMs} ms: ` +
    `this process holds ${held} of the ${limit} connections it may hold`,
  fix: `stop some of this process's clients, or raise its bound (${ENV})`,
});

// The process's one ledger; tests make their own.
const slots = new Slots();

module.exports = { slots, Slots, limitFrom, refusedCause, ENV };
