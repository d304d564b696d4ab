'use strict';
// A figure a test reports for people to read. Node 18.11's it() hands its
// function a done callback instead of a test context, so there is no
// t.diagnostic() to call there; stderr reaches the log on every Node.
module.exports = function diagnostic(message) {
  process.stderr.write(`# ${message}\n`);
};
