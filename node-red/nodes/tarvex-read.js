'use strict';
// Reads for each message: the node's variable, else msg.topic, into
// msg.payload. Several names (the field listing them, or msg.topic an array)
// are read at once with readMany, into an object of name to value.
const { nodeError, variablesAsked } = require('./lib/common');
const { attachDriver } = require('./lib/user');

module.exports = function (RED) {
  function TarvexReadNode(config) {
    RED.nodes.createNode(this, config);
    const node = this;
    const user = attachDriver(RED, node, config);

    node.on('input', (msg, send, done) => {
      const refusal = user.refusal();
      if (refusal) return done(refusal);
      const { name, names } = variablesAsked(config.variable, msg);
      if (name === undefined && names === undefined) return done(nodeError('ERR_TARVEX_ARGS', user.t('tarvex-driver.error.noName')));
      const call = names ? user.call((client) => client.readMany(names)) : user.call((client) => client.read(name));
      user.finish(call, done, (value) => {
        msg.payload = value;
        msg.topic = names ? names.slice() : name;
        send(msg);
      });
    });
  }

  RED.nodes.registerType('tarvex-read', TarvexReadNode);
};
