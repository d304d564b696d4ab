'use strict';
// The control channel's client side against a small server of the test's
// own: the encoding both ways, commands over one connection opened again
// after the daemon closed it, and `list` read page by page as the daemon is
// assumed to answer it (`ok FIRST NEXT TOTAL` and names, as `calls` does).
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const { encode, decode } = require('../../lib/control/encoding');
const { ControlConnection } = require('../../lib/control/connection');
const { listNames, ListUnsupportedError } = require('../../lib/control/list');

// A server answering each line with answer(line, connection number).
function serve(file, answer) {
  let connections = 0;
  const server = net.createServer((socket) => {
    const number = connections++;
    let got = '';
    socket.setEncoding('utf8');
    socket.on('data', (text) => {
      got += text;
      for (let end = got.indexOf('\n'); end >= 0; end = got.indexOf('\n')) {
        const reply = answer(got.slice(0, end), number, socket);
        got = got.slice(end + 1);
        if (reply !== null) socket.write(`${reply}\n`);
      }
    });
  });
  return new Promise((resolve) => server.listen(file, () => resolve(server)));
}

describe('the control channel client', () => {
  let dir;
  let n = 0;
  const fresh = () => path.join(dir, `c${n++}.uds`);
  before(() => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-control-'));
  });
  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  it('encodes as the daemon does, and decodes only what is well encoded', () => {
    const cases = [['speed', 'speed'], ['café au lait', 'caf%C3%A9%20au%20lait'], ['', ''], ['100%', '100%25'], ['a\nb', 'a%0Ab']];
    for (const [text, word] of cases) {
      assert.equal(encode(text), word);
      assert.equal(decode(word), text);
    }
    for (const bad of ['%', '%4', '%zz', 'a b', 'é']) assert.equal(decode(bad), null, bad);
  });

  it('sends commands in turn on one connection, and opens another once it was closed', async () => {
    const file = fresh();
    const seen = [];
    const server = await serve(file, (line, number, socket) => {
      seen.push([number, line]);
      if (line === 'bye') {
        socket.destroy();
        return null;
      }
      return `ok ${line}`;
    });
    const control = new ControlConnection(file);
    assert.deepEqual(await Promise.all(['a', 'b', 'c'].map((x) => control.send(x))), ['ok a', 'ok b', 'ok c']);
    await assert.rejects(control.send('bye'), /closed without an answer/);
    assert.equal(await control.send('d'), 'ok d');
    assert.deepEqual(seen, [[0, 'a'], [0, 'b'], [0, 'c'], [0, 'bye'], [1, 'd']]);
    control.close();
    await assert.rejects(control.send('e'), /closed/);
    server.close();
    await assert.rejects(new ControlConnection(path.join(dir, 'none.uds')).send('x'), /ENOENT/);
  });

  it('sends a command again when the daemon closed the connection as idle just then', async () => {
    const file = fresh();
    const server = await serve(file, (line, number, socket) => {
      if (number > 0) return `ok ${line}`;
      socket.end('error idle for too long; closing\n');
      return null;
    });
    const control = new ControlConnection(file);
    assert.equal(await control.send('set a 1'), 'ok set a 1');
    control.close();
    server.close();
  });

  it('lists names over several replies, decoded and in order', async () => {
    const names = ['a b', 'speed', 'é', ...Array.from({ length: 10 }, (_, i) => `v${i}`)];
    const file = fresh();
    const sorted = [...names].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
    const server = await serve(file, (line) => {
      const after = line.slice('list '.length);
      const from = after === '' ? 0 : sorted.map(encode).indexOf(after) + 1;
      const next = Math.min(sorted.length, from + 4);
      return ['ok', sorted.length, sorted.length - next, ...sorted.slice(from, next).map(encode)].join(' ');
    });
    const control = new ControlConnection(file);
    assert.deepEqual(await listNames(control), sorted);
    control.close();
    server.close();
  });

  const faults = [
    ['a daemon without the command', 'error unknown command', ListUnsupportedError],
    ['a refusal', 'error list takes 1 argument', /list: list takes 1 argument/],
    ['a count that is no number', 'ok two 0 one', /a reply not understood/],
    ['a badly encoded name', 'ok 1 0 %zz', /badly encoded/],
    ['no progress', 'ok 5 5', /no progress after ""/],
  ];
  for (const [what, reply, error] of faults) {
    it(`list refuses ${what}`, async () => {
      const file = fresh();
      const server = await serve(file, () => reply);
      const control = new ControlConnection(file);
      await assert.rejects(listNames(control), error);
      control.close();
      server.close();
    });
  }
});
