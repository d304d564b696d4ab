'use strict';
// util.inspect(new TarvexInterface()) says whether it is connected, where
// the class itself has nothing to show. A symbol-keyed property on the
// prototype: its five methods and their names stay as they are.
const util = require('util');

function addInspect(TarvexInterface) {
  const proto = TarvexInterface.prototype;
  if (Object.prototype.hasOwnProperty.call(proto, util.inspect.custom)) return;
  Object.defineProperty(proto, util.inspect.custom, {
    value: function inspect(depth, options) {
      let connected;
      try {
        connected = this.isConnected();
      } catch {
        return 'TarvexInterface <not made by its constructor>';
      }
      const state = connected ? 'connected' : 'not connected';
      // Its calls block until answered: none is ever pending while it is inspected.
      return `TarvexInterface ${util.inspect({ state, pending: 0 }, options)}`;
    },
    configurable: true,
  });
}

module.exports = { addInspect };
