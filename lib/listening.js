'use strict';
// The one sign that a daemon (tarvexd, or a fake server of the tests) serves:
// the "listening on" line it prints on stdout once it can take clients.

// Resolves with `child` once it has printed that line; rejects when it exits,
// cannot be spawned, or stays silent for `ms`. `name` starts each message and
// `log()` gives what the child said on stderr, to say why.
function untilListening(child, { name, ms, log = () => '' }) {
  return new Promise((resolve, reject) => {
    let out = '';
    const onData = (text) => {
      out += text;
      if (out.includes('listening on')) done();
    };
    const onExit = (code, signal) => done(new Error(`${name} exited with ${code === null ? signal : code}: ${log().trim()}`));
    const onError = (error) => done(Object.assign(new Error(`${name} cannot be run: ${error.message}`), { cause: error }));
    const timer = setTimeout(() => done(new Error(`${name} did not start within ${ms} ms: ${log().trim()}`)), ms);
    function done(error) {
      clearTimeout(timer);
      child.stdout.removeListener('data', onData);
      child.removeListener('exit', onExit);
      child.removeListener('error', onError);
      if (error) reject(error);
      else resolve(child);
    }
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', onData);
    child.once('exit', onExit);
    child.once('error', onError);
  });
}

module.exports = { untilListening };
