'use strict';
// A node that uses a tarvex-driver: it shows the driver's state, or its own
// last failure until its next success, and stays quiet once closing.
const { STATUS, describe, nodeError, fromTarvex } = require('./common');

function attachDriver(RED, node, config) {
  const driver = config.driver ? RED.nodes.getNode(config.driver) : null;
  let driverStatus = STATUS.noDriver();
  let ownFailure = null;
  let closing = false;
  const show = () => node.status(ownFailure || driverStatus);
  const user = {
    driver: driver && typeof driver.addUser === 'function' ? driver : null,
    get closing() {
      return closing;
    },
    driverState(status) {
      driverStatus = status;
      show();
    },
    failed(error) {
      ownFailure = STATUS.failed(describe(error));
      show();
    },
    succeeded() {
      if (!ownFailure) return;
      ownFailure = null;
      show();
    },
    // Why no call can be made for `name` now, or null when one can.
    refusal(name) {
      if (!user.driver) return nodeError('ERR_TARVEX_CONFIG', 'no tarvex-driver configured');
      if (!user.driver.client) {
        return nodeError('ERR_TARVEX_CONFIG', `the tarvex-driver cannot be used: ${user.driver.failure}`);
      }
      if (name === undefined) {
        return nodeError('ERR_TARVEX_ARGS', "no variable name: set the node's variable or msg.topic");
      }
      return null;
    },
    // Ends a message's call: a success is shown and handed to `onValue`, a
    // failure reported; once closing, neither.
    finish(call, done, onValue) {
      call.then(
        (value) => {
          user.succeeded();
          onValue(value);
          done();
        },
        (error) => {
          if (closing) return done();
          user.failed(error);
          done(fromTarvex(error));
        },
      );
    },
  };
  if (user.driver) user.driver.addUser(user);
  else show();
  node.on('close', (done) => {
    closing = true;
    if (user.driver) user.driver.removeUser(user);
    node.status({});
    done();
  });
  return user;
}

module.exports = { attachDriver };
