'use strict';
// The package's entry point. The names are plain bindings in an object
// literal, so that Node's CommonJS export detection gives ESM importers
// named exports.
const { TarvexInterface } = require('./native');

function loadClient() {
  try {
    return require('./client').TarvexClient;
  } catch (error) {
    if (error.code === 'MODULE_NOT_FOUND' && error.message.includes("'./client'")) return undefined;
    throw error;
  }
}

const TarvexClient = loadClient();

module.exports = { TarvexInterface, TarvexClient };
