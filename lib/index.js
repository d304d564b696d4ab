'use strict';
const { TarvexInterface } = require('./native');
const { TarvexClient } = require('./client');

module.exports = { TarvexInterface, TarvexClient };
