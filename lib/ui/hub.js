'use strict';
// The variables the page shows: one watch over all of them, whatever the
// number of pages open, each change kept in a bounded history and handed to
// every page listening.
const { History } = require('./history');

class Hub {
  #client;
  #names;
  #interval;
  #variables = new Map(); // name -> { value, status, changed, history }
  #listeners = new Set();
  #stopper = new AbortController();
  #running = null;

  constructor(client, names, { interval, historyLength }) {
    this.#client = client;
    this.#names = names;
    this.#interval = interval;
    for (const name of names) this.#variables.set(name, { value: null, status: null, changed: null, history: new History(historyLength) });
  }

  get names() {
    return this.#names;
  }

  start() {
    this.#running = this.#watch();
    return this;
  }

  async #watch() {
    const watch = this.#client.watch(this.#names, { interval: this.#interval, errors: true, signal: this.#stopper.signal });
    for await (const item of watch) {
      const t = Date.now();
      const change = item.error ? { t, name: item.name, status: item.error.status ?? -1 } : { t, name: item.name, value: item.value };
      const variable = this.#variables.get(item.name);
      variable.value = change.value ?? null;
      variable.status = change.status ?? null;
      variable.changed = t;
      variable.history.push(item.error ? { t, status: change.status } : { t, value: change.value });
      for (const listener of this.#listeners) listener(change);
    }
  }

  // Every variable now, with at most `historyCount` of each one's history.
  snapshot(historyCount) {
    return this.#names.map((name) => {
      const { value, status, changed, history } = this.#variables.get(name);
      return { name, value, status, changed, history: history.latest(historyCount) };
    });
  }

  // listener(change) for every change from now on; returns the unsubscribe.
  listen(listener) {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  has(name) {
    return this.#variables.has(name);
  }

  write(name, value) {
    return this.#client.write(name, value);
  }

  async stop() {
    this.#stopper.abort();
    await this.#running?.catch(() => {});
  }
}

module.exports = { Hub };
