'use strict';
// The configuration node: one TarvexClient per driver, shared by every node
// that uses it, opened when the flow starts and stopped when it stops. It
// loads tarvex itself (lib/load.js): a driver library that cannot be loaded
// fails this node and its users, with a red status, not the package.
const { DEFAULT_TIMEOUT_MS, DEFAULT_QUEUE_AGE_MS, MAX_QUEUE, facts, milliseconds, count, socketPath, nodeError } = require('./lib/common');
const { loading } = require('./lib/load');
const { statuses } = require('./lib/status');
const { texts } = require('./lib/texts');
const { CallQueue } = require('./lib/queue');

// Never give up reopening: a device's driver may restart at any time.
const RECONNECT = { minDelay: 100, maxDelay: 5000 };

// The settings a flow gives, held to the bounds of tarvex/constants.
const readSettings = (config) => ({
  socket: socketPath(config.socket),
  timeout: milliseconds(config.timeout, DEFAULT_TIMEOUT_MS),
  queueSize: count(config.queueSize, 0, MAX_QUEUE),
  queueAge: milliseconds(config.queueAge, DEFAULT_QUEUE_AGE_MS),
});

// What the editor reads as RED.settings.NAME (tarvex-driver.html and the
// other pages), each from tarvex/constants when the editor asks: absent
// while the package is not installed. Node-RED takes only names that begin
// with the type's name in camel case.
const exported = (name) => ({
  exportable: true,
  get value() {
    const constants = loading.constants();
    return constants ? constants[name] : undefined;
  },
});
const EDITOR_SETTINGS = {
  tarvexDriverDefaultSocket: exported('DEFAULT_SOCKET'),
  tarvexDriverSocketMaxBytes: exported('SOCKET_PATH_MAX_BYTES'),
  tarvexDriverMaxTimerMs: exported('MAX_TIMER_MS'),
  tarvexDriverNameMaxBytes: exported('NAME_MAX_BYTES'),
};

module.exports = function (RED) {
  const t = texts(RED);
  const status = statuses(t);

  // Why the settings cannot be used, or null.
  function settingsProblem(config, settings) {
    if (settings.socket === undefined) {
      return t('tarvex-driver.error.socket', { value: JSON.stringify(config.socket), max: facts().SOCKET_PATH_MAX_BYTES });
    }
    if (settings.timeout === undefined) return t('tarvex-driver.error.timeout', { value: config.timeout });
    if (settings.queueSize === undefined) return t('tarvex-driver.error.queueSize', { value: config.queueSize, max: MAX_QUEUE });
    if (settings.queueAge === undefined) return t('tarvex-driver.error.queueAge', { value: config.queueAge });
    return null;
  }

  function TarvexDriverNode(config) {
    RED.nodes.createNode(this, config);
    const node = this;
    let settings = readSettings(config);
    const users = new Set();
    const reported = new Set(); // the tabs told of the current problem
    let state = status.connecting();
    let closed = false;
    let stale = false; // the problem came from an earlier start of the flows
    const queue = new CallQueue({
      size: settings.queueSize || 0,
      age: settings.queueAge || DEFAULT_QUEUE_AGE_MS,
      dropped: (kind, values) => nodeError('ERR_TARVEX_QUEUE', t(`tarvex-driver.error.${kind}`, values)),
    });
    const show = (next) => {
      state = next;
      for (const user of users) user.driverState(next);
    };

    node.client = null;
    node.problem = null; // why there is no client: an Error for a Catch node
    const fail = (error, shown) => {
      node.problem = error;
      reported.clear();
      stale = false;
      show(shown);
    };

    const open = () => {
      // Read afresh: a tarvex package installed since the last try brings
      // its bounds. Without it there are none to hold them to, and the load
      // below says it is missing.
      settings = readSettings(config);
      node.socket = settings.socket;
      node.timeout = settings.timeout;
      const refused = loading.constants() && settingsProblem(config, settings);
      if (refused) {
        return fail(nodeError('ERR_TARVEX_CONFIG', t('tarvex-driver.error.unusable', { reason: refused })), status.failed(refused));
      }
      const loaded = loading.load();
      if (loaded.problem) {
        const { problem, fix, code, detail } = loaded.problem;
        const line = status.cannotLoad({ problem, fix });
        node.log(detail);
        return fail(nodeError(code, t('tarvex-driver.error.cannotLoad', { message: line.text }), undefined, { problem, fix }), line);
      }
      node.problem = null;
      let client;
      try {
        client = new loaded.tarvex.TarvexClient({ path: node.socket, timeout: settings.timeout, reconnect: RECONNECT });
      } catch (error) {
        return fail(nodeError('ERR_TARVEX_CONFIG', t('tarvex-driver.error.unusable', { reason: error.message })), status.failed(error.message));
      }
      node.client = client;
      show(status.connecting());
      client.on('connect', () => {
        show(status.connected());
        queue.flush();
      });
      client.on('lost', (error) => show(status.lost(error.message)));
      client.on('reconnecting', ({ attempt }) => show(status.reconnecting(attempt)));
      client.on('error', (error) => show(status.failed(error.message)));
      client.start().catch((error) => {
        if (error.code !== 'ERR_TARVEX_STOPPED') show(status.failed(error.message));
      });
    };
    open();
    if (node.problem) node.error(node.problem);

    // A deploy that restarts only some nodes tries the load again, once.
    const onStarted = () => {
      stale = true;
    };
    RED.events.on('flows:started', onStarted);

    node.addUser = (user) => {
      if (!node.client && node.problem && stale && !closed) open();
      users.add(user);
      user.driverState(state);
    };
    node.removeUser = (user) => users.delete(user);
    // True once per problem and tab: the first of a tab's nodes reports it.
    node.reportOnce = (tab) => {
      if (!node.problem || reported.has(tab)) return false;
      reported.add(tab);
      return true;
    };

    // run(client) now, or once the driver is back when the queue is on;
    // rejects with why there is no client.
    node.call = (run) => {
      const client = node.client;
      if (!client) return Promise.reject(node.problem);
      if (!queue.enabled || client.isConnected()) {
        if (!queue.enabled) return run(client);
        // Nothing was sent on a call refused as not connected: it may wait.
        return run(client).catch((error) => {
          if (error.code !== 'ERR_TARVEX_NOT_CONNECTED' || closed) throw error;
          return queue.add(() => run(client));
        });
      }
      return queue.add(() => run(client));
    };

    node.on('close', (removed, done) => {
      closed = true;
      RED.events.removeListener('flows:started', onStarted);
      users.clear();
      const client = node.client;
      queue.clear(nodeError('ERR_TARVEX_STOPPED', 'tarvex client was stopped'));
      if (!client) return done();
      client.removeAllListeners();
      // stop() resolves once the library client and its thread are gone.
      client.stop().then(() => done(), () => done());
    });
  }

  RED.nodes.registerType('tarvex-driver', TarvexDriverNode, { settings: EDITOR_SETTINGS });
};
