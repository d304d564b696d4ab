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
      const refusal = user.refusal(name);
      if (refusal) return done(refusal);
      if (msg.payload === undefined) return done(nodeError('ERR_TARVEX_ARGS', 'msg.payload is missing: nothing to write'));
      let value;
      try {
        value = valueText(msg.payload);
      } catch (error) {
        return done(nodeError('ERR_TARVEX_ARGS', `msg.payload cannot be written as text: ${error.message}`)); // a cycle, say
      }
      // The library takes C strings: a NUL would silently cut the value short.
      if (value.includes('\0')) return done(nodeError('ERR_TARVEX_ARGS', 'the value holds a NUL character'));
      // The value never goes into a status or an error (a secret, or a
      // megabyte in every editor): the name and the size do.
      const failure = (error) => {
        const reported = fromTarvex(error);
        if (error.code !== 'ERR_TARVEX_FAILED') return reported;
        return nodeError(error.code, `Couldn't write a value of ${Buffer.byteLength(value)} bytes to ${name}`, error.status);
      };
      user.finish(user.driver.client.write(name, value), done, () => send(msg), failure);
    });
  }

  RED.nodes.registerType('tarvex-write', TarvexWriteNode);
};
