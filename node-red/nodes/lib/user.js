'use strict';
// A node that uses a tarvex-driver: it shows the driver's state, or its own
// last failure until its next success or the driver's next change of state,
// and stays quiet once closing.
const { CONNECTION_CODES, describe, nodeError, fromTarvex } = require('./common');
const { statuses } = require('./status');
const { texts } = require('./texts');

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
  const t = texts(RED);
  const status = statuses(t);
  const driver = config.driver ? RED.nodes.getNode(config.driver) : null;
  let driverStatus = status.noDriver();
  let ownFailure = null;
  let closing = false;
  let onClient = null;
  const show = () => node.status(ownFailure || driverStatus);
  const user = {
    driver: driver && typeof driver.addUser === 'function' ? driver : null,
    t,
    get closing() {
      return closing;
    },
    // The driver's state is news: it replaces the node's own old failure.
    driverState(next) {
      driverStatus = next;
      ownFailure = null;
      show();
      if (onClient && user.driver.client && !closing) {
        const start = onClient;
        onClient = null;
        start(user.driver.client);
      }
    },
    // start(client) once the driver has a client: now, or when a later
    // deploy has loaded tarvex.
    whenClient(start) {
      onClient = start;
      if (user.driver && user.driver.client) user.driverState(driverStatus);
    },
    // A call of this node's own that failed; a connection's trouble is the
    // driver's to show.
    failed(error) {
      if (CONNECTION_CODES.has(error.code)) return;
      ownFailure = status.failed(describe(error));
      show();
    },
    succeeded() {
      if (!ownFailure) return;
      ownFailure = null;
      show();
    },
    // Why no call can be made now, or null when one can.
    refusal() {
      if (!user.driver) return nodeError('ERR_TARVEX_CONFIG', t('tarvex-driver.error.noDriver'));
      if (!user.driver.client) return user.driver.problem;
      return null;
    },
    // run(client) through the driver (and its queue, when on).
    call: (run) => user.driver.call(run),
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

  // A driver that cannot be used is reported to a Catch node once per
  // deploy and tab, once the flows have started: Catch nodes are made last.
  const onStarted = () => {
    const { problem } = user.driver;
    if (problem && !closing && user.driver.reportOnce(node.z)) node.error(problem, { topic: '', payload: problem.message });
  };
  if (user.driver) {
    user.driver.addUser(user);
    RED.events.once('flows:started', onStarted);
  } else show();
  node.on('close', (done) => {
    closing = true;
    RED.events.removeListener('flows:started', onStarted);
    if (user.driver) user.driver.removeUser(user);
    node.status({});
    done();
  });
  return user;
}

module.exports = { attachDriver, guarded };
