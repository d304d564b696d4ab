'use strict';
// A node that uses a tarvex-driver: it shows the driver's state, or its own
// last failure until its next success, and stays quiet once closing.
const { STATUS, describe } = require('./common');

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
