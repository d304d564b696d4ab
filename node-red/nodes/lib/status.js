'use strict';
// The status dots, in the driver catalog's words; a text is bounded, since
// a reason may carry what a flow or a message brought.
const { bounded } = require('./common');

function statuses(t) {
  const s = (key, fill, shape, values) => ({ fill, shape, text: bounded(t(`tarvex-driver.status.${key}`, values)) });
  return {
    connecting: () => s('connecting', 'yellow', 'ring'),
    connected: () => s('connected', 'green', 'dot'),
    reconnecting: (attempt) => s('reconnecting', 'yellow', 'ring', { attempt }),
    lost: (reason) => s('lost', 'red', 'ring', { reason }),
    failed: (reason) => s('failed', 'red', 'dot', { reason }),
    noDriver: () => s('noDriver', 'red', 'dot'),
    cannotLoad: ({ problem, fix }) => s('cannotLoad', 'red', 'dot', { problem, fix }),
  };
}

module.exports = { statuses };
