'use strict';
// The configuration node: one TarvexClient per driver, shared by every node
// that uses it, opened when the flow starts and stopped when it stops.
const { TarvexClient } = require('tarvex');
const { DEFAULT_SOCKET, DEFAULT_TIMEOUT_MS, STATUS, milliseconds } = require('./lib/common');

// Never give up reopening: a device's driver may restart at any time.
const RECONNECT = { minDelay: 100, maxDelay: 5000 };

module.exports = function (RED) {
  function TarvexDriverNode(config) {
    RED.nodes.createNode(this, config);
    const node = this;
    node.socket = typeof config.socket === 'string' && config.socket !== '' ? config.socket : DEFAULT_SOCKET;
    node.timeout = milliseconds(config.timeout, DEFAULT_TIMEOUT_MS);
    const users = new Set();
    let state = STATUS.connecting();
    const show = (status) => {
      state = status;
      for (const user of users) user.driverState(status);
    };

    node.client = null;
    node.failure = null; // why there is no client
    try {
      if (node.timeout === undefined) throw new RangeError(`timeout must be a whole number of ms, not ${config.timeout}`);
      node.client = new TarvexClient({ path: node.socket, timeout: node.timeout, reconnect: RECONNECT });
    } catch (error) {
      node.failure = error.message;
      state = STATUS.failed(error.message);
      node.error(error);
    }
    const client = node.client;
    if (client) {
      client.on('connect', () => show(STATUS.connected()));
      client.on('lost', (error) => show(STATUS.lost(error.message)));
      client.on('reconnecting', ({ attempt }) => show(STATUS.reconnecting(attempt)));
      client.on('error', (error) => show(STATUS.failed(error.message)));
      client.start().catch((error) => {
        if (error.code !== 'ERR_TARVEX_STOPPED') show(STATUS.failed(error.message));
      });
    }

    node.addUser = (user) => {
      users.add(user);
      user.driverState(state);
    };
    node.removeUser = (user) => users.delete(user);

    node.on('close', (removed, done) => {
      users.clear();
      if (!client) return done();
      client.removeAllListeners();
      // stop() resolves once the library client and its thread are gone.
      client.stop().then(() => done(), () => done());
    });
  }

  RED.nodes.registerType('tarvex-driver', TarvexDriverNode);
};
