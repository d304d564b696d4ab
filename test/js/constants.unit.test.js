'use strict';
// tarvex/constants: the one definition of the package's facts. The C and C++
// code are held to it when they are built (cmake/Constants.cmake); the copies
// here are those beyond a require's reach: the client until it imports it,
// and the Node-RED help text, which states them in words
// (node-red/test/texts_constants.unit.test.js holds the nodes' other texts to
// it). The systemd units are made from it by CMake.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const constants = require('../../lib/constants');
const { statusWords } = require('../../lib/cli/statuses');

const root = path.resolve(__dirname, '../..');
const tracked = (() => {
  try {
    return execFileSync('git', ['ls-files'], { cwd: root, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).split('\n').filter(Boolean);
  } catch {
    return null;
  }
})();

describe('tarvex/constants', () => {
  it('is what the package exports under that name', () => {
    assert.equal(require('tarvex/constants'), constants);
  });

  it('has words for every status a call can fail with', () => {
    const { STATUS, STATUS_WORDS } = constants;
    const failures = Object.entries(STATUS).filter(([key]) => key !== 'ok' && key !== 'lostConnection');
    assert.deepEqual(failures.filter(([, status]) => !STATUS_WORDS.has(status)), []);
    assert.equal(statusWords(STATUS.bufferTooSmall), `the value is longer than a read can return (${constants.READ_BUFFER_BYTES - 1} bytes) (status -7)`);
    assert.equal(statusWords(-99), 'status -99');
  });

  // The pages, examples and scripts say the default socket in words and
  // commands; each socket they name directly in /tmp is it, so that a new
  // default fails here in every file still naming the old one.
  it('is the socket in /tmp that the pages, examples and scripts name', { skip: tracked ? false : 'not a git checkout' }, () => {
    const OTHERS = new Set(['/tmp/other.uds']); // docs/daemon.md: a socket unit's path that differs, on purpose
    const files = tracked.filter((f) => /^(README\.md|docs\/|examples\/|scripts\/|bin\/|lib\/|node-red\/(README\.md|examples\/|nodes\/))/.test(f) && f !== 'lib/constants.json');
    const named = files.flatMap((file) =>
      [...fs.readFileSync(path.join(root, file), 'utf8').matchAll(/\/tmp\/[\w.-]+\.uds/g)].map((m) => [file, m[0]]));
    assert.ok(named.length > 10, 'the files are read');
    assert.deepEqual(named.filter(([, socket]) => socket !== constants.DEFAULT_SOCKET && !OTHERS.has(socket)).map((n) => n.join(': ')), []);
  });

  // The manual states the limits in words; each way it says one is held to
  // the constant, so that a new limit fails here in every page still saying
  // the old one.
  it('is what the manual says of each limit', () => {
    const { SOCKET_PATH_MAX_BYTES, READ_VALUE_MAX_BYTES, NAME_MAX_BYTES, VALUE_MAX_BYTES } = constants;
    const pages = ['README.md', ...fs.readdirSync(path.join(root, 'docs')).filter((f) => f.endsWith('.md') && f !== 'benchmarks.md').map((f) => `docs/${f}`)];
    const text = pages.map((page) => [page, fs.readFileSync(path.join(root, page), 'utf8')]);
    // [how the manual says it, the constant]
    const sayings = [
      [/socket path holds at most (\d+)/g, SOCKET_PATH_MAX_BYTES],
      [/; at most (\d+) bytes; not empty/g, SOCKET_PATH_MAX_BYTES],
      [/longer than the (\d+) bytes a Unix socket address holds/g, SOCKET_PATH_MAX_BYTES],
      [/a path of at most (\d+) bytes/g, SOCKET_PATH_MAX_BYTES],
      [/empty, over (\d+) bytes, too many symbolic links/g, SOCKET_PATH_MAX_BYTES],
      [/returns at most (\d+) bytes of UTF-8/g, READ_VALUE_MAX_BYTES],
      [/value longer than (\d+) bytes/g, READ_VALUE_MAX_BYTES],
      [/longer than a read can return \((\d+) bytes\)/g, READ_VALUE_MAX_BYTES],
      [/name too long \(over (\d+) bytes\)/g, NAME_MAX_BYTES],
      [/value too long \(over (\d+) bytes\)/g, VALUE_MAX_BYTES],
    ];
    const said = sayings.map(([pattern, value]) => {
      const found = text.flatMap(([page, body]) => [...body.matchAll(pattern)].map((m) => [page, Number(m[1])]));
      return { pattern: String(pattern), found: found.length, wrong: found.filter(([, n]) => n !== value).map(([page, n]) => `${page}: ${n}, not ${value}`) };
    });
    assert.deepEqual(said.filter((s) => s.found === 0).map((s) => s.pattern), [], 'each saying is still in the manual');
    assert.deepEqual(said.flatMap((s) => s.wrong), []);
  });

  it('is what the copies beyond its reach say', () => {
    const { DEFAULT_SOCKET, SOCKET_PATH_MAX_BYTES } = constants;
    const copies = [
      ['node-red/nodes/locales/en-US/tarvex-driver.html', /by default <code>([^<]+)<\/code>; at most (\d+) bytes/, `${DEFAULT_SOCKET} ${SOCKET_PATH_MAX_BYTES}`],
    ];
    const differ = copies.flatMap(([file, pattern, expected]) => {
      const match = pattern.exec(fs.readFileSync(path.join(root, file), 'utf8'));
      const found = match && match.slice(1).join(' ');
      return found === String(expected) ? [] : [`${file}: ${pattern} found ${found}, not ${expected}`];
    });
    assert.deepEqual(differ, []);
  });
});
