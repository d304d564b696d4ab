'use strict';
// Sends one message per change of a list of variables, from the client's own
// watch(): one polling loop in the whole project. A redeploy of this node
// ends its watch through the signal, at once, even while it waits.
const { DEFAULT_INTERVAL_MS, nodeError, fromTarvex, milliseconds, variableList } = require('./lib/common');
const { attachDriver } = require('./lib/user');

module.exports = function (RED) {
  function TarvexWatchNode(config) {
    RED.nodes.createNode(this, config);
    const node = this;
    const user = attachDriver(RED, node, config);
    const { t } = user;
    const names = variableList(config.variables);
    const interval = milliseconds(config.interval, DEFAULT_INTERVAL_MS);
    const stop = new AbortController();
    node.on('close', (done) => {
      stop.abort();
      done();
    });

    if (!user.driver) return node.error(user.refusal());
    if (names.length === 0) return node.error(nodeError('ERR_TARVEX_ARGS', t('tarvex-watch.error.none')));
    if (names.some((name) => name.includes('\0'))) return node.error(nodeError('ERR_TARVEX_ARGS', t('tarvex-driver.error.nul')));
    if (interval === undefined) return node.error(nodeError('ERR_TARVEX_ARGS', t('tarvex-watch.error.interval', { value: config.interval })));

    const refused = new Set();
    const report = (change) => {
      if (change.error) {
        // A name the driver refuses is reported once, until it reads again.
        refused.add(change.name);
        const error = fromTarvex(change.error);
        user.failed(error);
        node.error(error, { topic: change.name });
        return;
      }
      if (refused.delete(change.name) && refused.size === 0) user.succeeded();
      const msg = { topic: change.name, payload: change.value, previous: change.previous };
      try {
        node.send(msg);
      } catch (error) {
        node.error(error, msg);
      }
    };
    const watching = async (client) => {
      for await (const change of client.watch(names, { interval, errors: true, signal: stop.signal })) report(change);
    };
    // A driver whose tarvex could not be loaded shows that; the watch begins
    // once a deploy has loaded it.
    user.whenClient((client) => {
      watching(client).catch((error) => {
        if (!stop.signal.aborted) node.error(fromTarvex(error), {});
      });
    });
  }

  RED.nodes.registerType('tarvex-watch', TarvexWatchNode);
};
