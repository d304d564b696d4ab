'use strict';
// What a client's connections are made of: the addon's TarvexClientCore and
// the event-loop helper it is given, and the constants of its callback. A pool takes this as a parameter, so
// that its ordering, bounds and reconnection can run against a fake core
// with the same contract:
//   new Core(callback(kind, code, status, value), helper, lowLatency)
//   .open(path) .read(name) .write(name, value): one request, answered once
//   through the callback, in order; .close(): ends the connection, and its
//   thread answers CLOSED last, once it is done with the library.
const { TarvexClientCore, constants } = require('../native');
const { eventLoopHelper } = require('../native/runtime');

module.exports = { Core: TarvexClientCore, helper: eventLoopHelper, constants };
