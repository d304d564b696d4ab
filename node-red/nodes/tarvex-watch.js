'use strict';
// Polls a list of variables and sends one message per change. The loop is the
// node's own rather than TarvexClient.watch(): an async generator cannot be
// ended while it waits between rounds, and a redeploy of this node alone
// (its driver kept) must leave no timer or pending read behind.
const { DEFAULT_INTERVAL_MS, nodeError, fromTarvex, milliseconds, variableList } = require('./lib/common');
const { attachDriver } = require('./lib/user');

module.exports = function (RED) {
  function TarvexWatchNode(config) {
    RED.nodes.createNode(this, config);
    const node = this;
    const user = attachDriver(RED, node, config);
    const names = variableList(config.variables);
    const interval = milliseconds(config.interval, DEFAULT_INTERVAL_MS);
    const last = new Map();
    const refused = new Set();
    let timer = null;
    let closed = false;

    if (!user.driver) return node.error(nodeError('ERR_TARVEX_CONFIG', 'no tarvex-driver configured'));
    if (names.length === 0) return node.error(nodeError('ERR_TARVEX_ARGS', 'no variables to watch'));
    if (names.some((name) => name.includes('\0'))) return node.error(nodeError('ERR_TARVEX_ARGS', 'a variable name holds a NUL character'));
    if (interval === undefined) return node.error(nodeError('ERR_TARVEX_ARGS', `interval must be a whole number of ms, not ${config.interval}`));
    const { client } = user.driver;
    if (!client) return;

    const round = async () => {
      timer = null;
      // Rounds without a connection are skipped: the watch carries on across reconnections.
      if (client.isConnected()) {
        const results = await Promise.allSettled(names.map((name) => client.read(name)));
        results.forEach(({ status, value, reason }, i) => {
          if (closed) return;
          const name = names[i];
          if (status !== 'fulfilled') {
            // A name the driver refuses is reported once, until it reads again.
            if (reason.code !== 'ERR_TARVEX_FAILED' || refused.has(name)) return;
            refused.add(name);
            last.delete(name);
            user.failed(reason);
            node.error(fromTarvex(reason), { topic: name });
            return;
          }
          if (refused.delete(name) && refused.size === 0) user.succeeded();
          if (last.has(name) && last.get(name) === value) return;
          const previous = last.get(name);
          last.set(name, value);
          const msg = { topic: name, payload: value, previous };
          try {
            node.send(msg);
          } catch (error) {
            node.error(error, msg);
          }
        });
      }
      if (!closed) timer = setTimeout(round, interval);
    };
    round().catch((error) => node.error(error));

    node.on('close', (done) => {
      closed = true;
      clearTimeout(timer);
      timer = null;
      done();
    });
  }

  RED.nodes.registerType('tarvex-watch', TarvexWatchNode);
};
