'use strict';
// What TarvexInterface does from JavaScript, run against every backend: the
// scripted library and the real tarvexd. A backend supplies the class, a
// socket path that works, and ways to lose the connection and to make an open
// fail.
const { describe, it, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');

const WRONG = 'Wrong Arguments passed';
const READ_NC = "Tried to read but tarvex driver isn't connected";
const WRITE_NC = "Tried to write but tarvex driver isn't connected";
const LOST = 'Lost connection to tarvex';
const OPEN_FAILED = "Couldn't open connection to tarvex";

// Strings with a NUL inside: the library would see only the text before it,
// so each is refused whole. The long ones have it past any small buffer.
const long = 'x'.repeat(70000);
const NUL_CASES = {
  read: [['a\0b'], ['\0'], ['a\0'], ['\0a'], ['é\0'], [long + '\0']],
  write: [['a\0ignored', 'v'], ['a', 'v\0w'], ['\0', 'v'], ['a', '\0'], ['a\0', 'v\0'], ['a', long + '\0a']],
};
const nulPaths = (socket) => [[socket + '\0/elsewhere'], ['\0' + socket], ['\0'], [`${socket}\0${long}`]];

// Asserts a plain Error (not a TypeError, no code) with exactly `message`.
function throwsPlain(fn, message) {
  assert.throws(fn, (error) => {
    assert.equal(Object.getPrototypeOf(error), Error.prototype);
    assert.equal(error.message, message);
    assert.equal('code' in error, false);
    return true;
  });
}

function behaviour(backend) {
  describe(`TarvexInterface against ${backend.name}`, () => {
    let T;
    let socket;
    const objects = [];
    const make = () => {
      const o = new T();
      objects.push(o);
      return o;
    };
    const connected = () => {
      const o = make();
      o.start(socket);
      return o;
    };

    // A start that fails leaves the object without a usable connection; the next one works.
    const failThenStart = (o) => {
      backend.failOpens();
      throwsPlain(() => o.start(backend.failingSocket), OPEN_FAILED);
      assert.equal(o.isConnected(), false);
      throwsPlain(() => o.read('v'), READ_NC);
      backend.restore();
      o.start(socket);
      assert.equal(o.isConnected(), true);
    };

    before(async () => {
      await backend.setUp();
      T = backend.TarvexInterface;
      socket = backend.socket;
    });
    after(async () => {
      for (const o of objects) o.stop();
      await backend.tearDown();
    });
    beforeEach(() => backend.reset());

    it('has no connection until start, and none after stop', () => {
      const o = make();
      assert.equal(o.isConnected(), false);
      throwsPlain(() => o.read('v'), READ_NC);
      throwsPlain(() => o.write('v', 'x'), WRITE_NC);
      assert.equal(o.stop(), undefined);
      assert.equal(o.start(socket), undefined);
      assert.equal(o.isConnected(), true);
      assert.equal(o.stop(), undefined);
      assert.equal(o.stop(), undefined);
      assert.equal(o.isConnected(), false);
      throwsPlain(() => o.read('v'), READ_NC);
      o.start(socket);
      assert.equal(o.isConnected(), true);
    });

    it('ignores every argument of start while connected', () => {
      const o = connected();
      o.write('kept', 'same connection');
      for (const args of [[], [socket], ['/elsewhere'], [42], [null], [socket, socket], [undefined]]) {
        assert.equal(o.start(...args), undefined);
        assert.equal(o.isConnected(), true);
      }
      assert.equal(o.read('kept'), 'same connection');
    });

    it('refuses wrong arguments to start while not connected', () => {
      const o = make();
      for (const args of [[undefined], [42], [null], [{}], [Symbol('p')], [new String(socket)], [socket, socket]]) {
        throwsPlain(() => o.start(...args), WRONG);
        assert.equal(o.isConnected(), false);
      }
    });

    it('tests the connection before the arguments', () => {
      const o = make();
      for (const args of [[], [1, 2, 3], [42]]) {
        throwsPlain(() => o.read(...args), READ_NC);
        throwsPlain(() => o.write(...args), WRITE_NC);
      }
    });

    it('refuses wrong arguments to read and write and changes nothing', () => {
      const o = connected();
      o.write('v', 'before');
      const s = Symbol('s');
      for (const args of [[], ['v', 'v'], [undefined], [42], [null], [new String('v')], [s]]) {
        throwsPlain(() => o.read(...args), WRONG);
      }
      for (const args of [['v'], ['v', 'a', 'b'], ['v', 42], [42, 'v'], ['v', undefined], ['v', new String('x')]]) {
        throwsPlain(() => o.write(...args), WRONG);
      }
      assert.equal(o.read('v'), 'before');
      assert.equal(o.isConnected(), true);
    });

    it('round-trips values as UTF-8', () => {
      const o = connected();
      const cases = [
        ['empty', 'v', ''],
        ['49 bytes', 'v', 'x'.repeat(49)],
        ['accented', 'v', 'Förderband 3'],
        ['four-byte characters', 'v', '🚀✓'],
        ['a name outside ASCII', 'Geschwindigkeit°', '12'],
        ['48 bytes ending in a two-byte letter', 'v', 'a'.repeat(46) + 'é'],
      ];
      for (const [what, name, value] of cases) {
        assert.equal(o.write(name, value), undefined, what);
        assert.equal(o.read(name), value, what);
      }
    });

    it('reports failed requests with the connection object\'s messages and stays connected', () => {
      const o = connected();
      throwsPlain(() => o.read('nobody'), "Couldn't read nobody");
      o.write('big', 'y'.repeat(50));
      throwsPlain(() => o.read('big'), "Couldn't read big"); // 50 bytes do not fit the buffer
      throwsPlain(() => o.write('', 'v'), "Couldn't write v to ");
      assert.equal(o.isConnected(), true);
      o.write('v', 'fine');
      assert.equal(o.read('v'), 'fine');
    });

    it('refuses a NUL inside a name, a value or a path, and changes nothing', () => {
      const o = connected();
      o.write('a', 'kept');
      for (const args of NUL_CASES.read) throwsPlain(() => o.read(...args), WRONG);
      for (const args of NUL_CASES.write) throwsPlain(() => o.write(...args), WRONG);
      assert.equal(o.isConnected(), true);
      assert.equal(o.read('a'), 'kept');
      const idle = make();
      for (const args of nulPaths(socket)) {
        throwsPlain(() => idle.start(...args), WRONG);
        assert.equal(idle.isConnected(), false);
      }
      // The connection is still tested first.
      for (const args of NUL_CASES.read) throwsPlain(() => idle.read(...args), READ_NC);
      for (const args of NUL_CASES.write) throwsPlain(() => idle.write(...args), WRITE_NC);
    });

    it('reports a lost connection once, then not connected, until start', async () => {
      const o = connected();
      o.write('v', 'before');
      await backend.loseConnection();
      throwsPlain(() => o.write('v', 'x'), LOST);
      assert.equal(o.isConnected(), false);
      throwsPlain(() => o.read('v'), READ_NC);
      throwsPlain(() => o.write('v', 'x'), WRITE_NC);
      throwsPlain(() => o.start(42), WRONG); // arguments count again while lost
      backend.restore();
      assert.equal(o.start(socket), undefined);
      assert.equal(o.isConnected(), true);
      o.write('v', 'after');
      assert.equal(o.read('v'), 'after');
    });

    it('keeps the lost connection object when a new start fails', async () => {
      const o = connected();
      await backend.loseConnection();
      throwsPlain(() => o.read('v'), LOST);
      backend.restore();
      failThenStart(o);
    });

    it('reports a failed open and tries again on the next start', () => {
      failThenStart(make());
    });

    it('gives each object its own connection', async () => {
      const a = connected();
      const b = connected();
      a.write('shared', 'from a');
      assert.equal(b.read('shared'), 'from a');
      a.stop();
      assert.equal(b.read('shared'), 'from a');
    });
  });
}

module.exports = { behaviour, throwsPlain, NUL_CASES, nulPaths, WRONG, READ_NC, WRITE_NC, LOST, OPEN_FAILED };
