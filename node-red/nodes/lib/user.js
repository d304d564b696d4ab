'use strict';
// A node that uses a tarvex-driver: it shows the driver's state, or its own
// last failure until its next success, and stays quiet once closing.
const { STATUS, describe, nodeError, fromTarvex } = require('./common');

// done(error) for a fault of our own making; should done itself throw, the
// node's error() is the last resort.
function guarded(node, done, error) {
  try {
    done(error instanceof Error ? error : new Error(String(error)));
  } catch (again) {
    node.error(again);
  }
}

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
    // failure reported through `describeFailure`; once closing, neither.
    // Whatever onValue or done throws (a message's own setter, say) goes to
    // done too: nothing here may become an unhandled rejection, which
    // Node-RED answers by exiting.
    finish(call, done, onValue, describeFailure = fromTarvex) {
      call
        .then(
          (value) => {
            user.succeeded();
            onValue(value);
            done();
          },
          (error) => {
            if (closing) return done();
            const reported = describeFailure(error);
            user.failed(reported);
            done(reported);
          },
        )
        .catch((error) => guarded(node, done, error));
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

module.exports = { attachDriver, guarded };
