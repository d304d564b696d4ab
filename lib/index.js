'use strict';
// The package's entry point. The names are plain bindings in an object
// literal, so that Node's CommonJS export detection gives ESM importers
// named exports.
const { TarvexInterface } = require('./native');
const { TarvexClient, errorCodes } = require('./client');
require('./native/inspect').addInspect(TarvexInterface);

module.exports = { TarvexInterface, TarvexClient, errorCodes };
