'use strict';
// Writes msg.payload as text to the node's fixed name, else msg.topic, then
// passes the message on.
const { nodeError, fromTarvex, variableName, valueText } = require('./lib/common');
const { attachDriver } = require('./lib/user');

module.exports = function (RED) {
  function TarvexWriteNode(config) {
    RED.nodes.createNode(this, config);
    const node = this;
    const user = attachDriver(RED, node, config);

    node.on('input', (msg, send, done) => {
      const name = variableName(config.variable, msg);
      if (!user.driver) return done(nodeError('ERR_TARVEX_CONFIG', 'no tarvex-driver configured'));
      if (!user.driver.client) return done(nodeError('ERR_TARVEX_CONFIG', `the tarvex-driver cannot be used: ${user.driver.failure}`));
      if (name === undefined) return done(nodeError('ERR_TARVEX_ARGS', 'no variable name: set the node\'s variable or msg.topic'));
      if (msg.payload === undefined) return done(nodeError('ERR_TARVEX_ARGS', 'msg.payload is missing: nothing to write'));
      let value;
      try {
        value = valueText(msg.payload);
      } catch (error) {
        return done(nodeError('ERR_TARVEX_ARGS', `msg.payload cannot be written as text: ${error.message}`)); // a cycle, say
      }
      // The library takes C strings: a NUL would silently cut the value short.
      if (value.includes('\0')) return done(nodeError('ERR_TARVEX_ARGS', 'the value holds a NUL character'));
      user.driver.client.write(name, value).then(
        () => {
          user.succeeded();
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

  RED.nodes.registerType('tarvex-write', TarvexWriteNode);
};
