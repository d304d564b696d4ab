'use strict';
// The status dots, in the driver catalog's words.
function statuses(t) {
  const s = (key, fill, shape, values) => ({ fill, shape, text: t(`tarvex-driver.status.${key}`, values) });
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
