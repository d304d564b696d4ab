'use strict';
// Writes msg.payload as text to the node's variable, else msg.topic, then
// passes the message on. With neither, a plain object is written entry by
// entry, in its key order, up to the first failure.
const { nodeError, fromTarvex, variableName, valueText, shownName, nameList } = require('./lib/common');
const { attachDriver } = require('./lib/user');

const isPlainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v) && !Buffer.isBuffer(v) &&
  [Object.prototype, null].includes(Object.getPrototypeOf(v));

module.exports = function (RED) {
  function TarvexWriteNode(config) {
    RED.nodes.createNode(this, config);
    const node = this;
    const user = attachDriver(RED, node, config);
    const { t } = user;

    // The text of a value, or an Error: a value is never cut short.
    function text(payload, entry) {
      let value;
      try {
        value = valueText(payload);
      } catch (error) {
        // a cycle, say
        const key = entry === undefined ? 'notText' : 'entryNotText';
        return nodeError('ERR_TARVEX_ARGS', t(`tarvex-write.error.${key}`, { name: shownName(entry), reason: error.message }));
      }
      // The library takes C strings: a NUL would silently cut the value short.
      if (value.includes('\0')) return nodeError('ERR_TARVEX_ARGS', t(`tarvex-write.error.${entry === undefined ? 'nul' : 'entryNul'}`, { name: entry === undefined ? entry : shownName(entry) }));
      return value;
    }

    // The value never goes into a status or an error (a secret, or a
    // megabyte in every editor): the name and the size do.
    const failure = (name, value) => (error) => {
      if (error.code !== 'ERR_TARVEX_FAILED') return fromTarvex(error);
      return nodeError(error.code, t('tarvex-write.error.failed', { bytes: Buffer.byteLength(value), name: shownName(name) }), error.status);
    };

    // Each entry in turn; stops at the first failure, which says what was written.
    async function writeEach(entries) {
      const written = [];
      for (const [name, value] of entries) {
        try {
          await user.call((client) => client.write(name, value));
        } catch (error) {
          const reported = failure(name, value)(error);
          const list = written.length ? nameList(written) : t('tarvex-write.error.none');
          const message = t('tarvex-write.error.partly', { message: reported.message, written: list });
          throw nodeError(reported.code, message, reported.status, { written, failed: name });
        }
        written.push(name);
      }
    }

    node.on('input', (msg, send, done) => {
      const refusal = user.refusal();
      if (refusal) return done(refusal);
      const name = variableName(config.variable, msg);
      if (msg.payload === undefined) return done(nodeError('ERR_TARVEX_ARGS', t('tarvex-write.error.noPayload')));
      if (name === undefined && isPlainObject(msg.payload)) {
        const entries = [];
        for (const key of Object.keys(msg.payload)) {
          const value = text(msg.payload[key], key);
          if (value instanceof Error) return done(value); // nothing written
          entries.push([key, value]);
        }
        if (entries.length === 0) return done(nodeError('ERR_TARVEX_ARGS', t('tarvex-write.error.empty')));
        return user.finish(writeEach(entries), done, () => send(msg), (error) => error);
      }
      if (name === undefined) return done(nodeError('ERR_TARVEX_ARGS', t('tarvex-driver.error.noName')));
      const value = text(msg.payload);
      if (value instanceof Error) return done(value);
      user.finish(user.call((client) => client.write(name, value)), done, () => send(msg), failure(name, value));
    });
  }

  RED.nodes.registerType('tarvex-write', TarvexWriteNode);
};
