'use strict';
// Reads one variable per message: the node's fixed name, else msg.topic.
const { nodeError, fromTarvex, variableName } = require('./lib/common');
const { attachDriver } = require('./lib/user');

module.exports = function (RED) {
  function TarvexReadNode(config) {
    RED.nodes.createNode(this, config);
    const node = this;
    const user = attachDriver(RED, node, config);

    node.on('input', (msg, send, done) => {
      const name = variableName(config.variable, msg);
      if (!user.driver) return done(nodeError('ERR_TARVEX_CONFIG', 'no tarvex-driver configured'));
      if (!user.driver.client) return done(nodeError('ERR_TARVEX_CONFIG', `the tarvex-driver cannot be used: ${user.driver.failure}`));
      if (name === undefined) return done(nodeError('ERR_TARVEX_ARGS', 'no variable name: set the node\'s variable or msg.topic'));
      user.driver.client.read(name).then(
        (value) => {
          user.succeeded();
          msg.payload = value;
          msg.topic = name;
          send(msg);
          done();
        },
        (error) => {
          if (user.closing) return done();
          user.failed(error);
          done(fromTarvex(error));
        },
      );
    });
  }

  RED.nodes.registerType('tarvex-read', TarvexReadNode);
};
