'use strict';
// Reads one variable per message: the node's fixed name, else msg.topic.
const { variableName } = require('./lib/common');
const { attachDriver } = require('./lib/user');

module.exports = function (RED) {
  function TarvexReadNode(config) {
    RED.nodes.createNode(this, config);
    const node = this;
    const user = attachDriver(RED, node, config);

    node.on('input', (msg, send, done) => {
      const name = variableName(config.variable, msg);
      const refusal = user.refusal(name);
      if (refusal) return done(refusal);
      user.finish(user.driver.client.read(name), done, (value) => {
        msg.payload = value;
        msg.topic = name;
        send(msg);
      });
    });
  }

  RED.nodes.registerType('tarvex-read', TarvexReadNode);
};
