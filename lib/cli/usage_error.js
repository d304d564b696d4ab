'use strict';
// A usage error: one line and a hint on stderr, exit code 2 (also with --json).
class UsageError extends Error {}

const USAGE_HINT = 'try tarvex --help';
const usageErrorText = (error) => `tarvex: ${error.message}\n${USAGE_HINT}\n`;

module.exports = { UsageError, usageErrorText };
