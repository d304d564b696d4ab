'use strict';
// The command's stdout, which may vanish: a closed stdout (a pipe into
// `head`) ends the command quietly, any other failure to write it with exit
// code 1; stderr errors are ignored, having nowhere to go. A stdout that is a
// file or a device may throw from write() itself (Node 18) rather than emit
// 'error'.
const { say } = require('./say');
const { EXIT } = require('../constants');

function makeOutput(stopper) {
  const output = { closed: false, failed: false };
  const fail = (error) => {
    if (output.closed) return;
    output.closed = true;
    if (error.code !== 'EPIPE') {
      say(`cannot write the output: ${error.message}`);
      output.failed = true;
      process.exitCode = EXIT.driver;
    }
    stopper.abort();
  };
  process.stdout.on('error', fail);
  process.stderr.on('error', () => {});
  output.write = (text) => {
    if (output.closed) return;
    try {
      process.stdout.write(text);
    } catch (error) {
      fail(error);
    }
  };
  output.line = (text) => output.write(`${text}\n`);
  return output;
}

module.exports = { makeOutput };
