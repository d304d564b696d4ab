'use strict';
// A misbehaving driver for the hostile-peer tests, run as its own process
// (the addon's calls block the thread that would have to answer them).
//   node hostile_driver.js MODE SOCKET
// silent:  accepts and never answers, not even the greeting
// stall:   greets, then never answers a request
// garbage: greets, then answers every request with a malformed frame
// cut:     greets, then sends half a reply and closes
// flaky:   as cut, but answers a read of "whole" in full ("ok")
// refuse:  closes every connection at once, as a driver with no slot left does
// alien:   answers the greeting in another protocol (an HTTP error line)
// It ends when its stdin does, as when the test that started it is gone.
const net = require('net');

process.stdin.on('end', () => process.exit(0));
process.stdin.resume();

const [mode, socket] = process.argv.slice(2);
const helloReply = Buffer.from([0, 0, 0, 11, 0x81, 0x54, 0x56, 0x58, 0x50, 0, 1, 0, 0, 0, 0]);
const readReply = Buffer.from([0, 0, 0, 9, 0x82, 0, 0, 0, 0, 0, 2, 0x6f, 0x6b]);

const answers = {
  stall: () => {},
  garbage: (conn) => conn.write(Buffer.from([0, 0, 0, 3, 0x7f, 0x7f, 0x7f])),
  cut: (conn) => conn.end(readReply.subarray(0, 7)),
  flaky: (conn, body) => (readsWhole(body) ? conn.write(readReply) : conn.end(readReply.subarray(0, 7))),
};

// A read frame's body: kind 0x02, then the name's u16 length and bytes.
const readsWhole = (body) => body[0] === 0x02 && body.subarray(3).toString() === 'whole';

net
  .createServer((conn) => {
    if (mode === 'refuse') return conn.destroy();
    if (mode === 'alien') return conn.once('data', () => conn.write('HTTP/1.1 400 Bad Request\r\n\r\n')).on('error', () => {});
    let pending = Buffer.alloc(0);
    let greeted = false;
    conn.on('error', () => {});
    conn.on('data', (data) => {
      pending = Buffer.concat([pending, data]);
      while (pending.length >= 4 && pending.length >= 4 + pending.readUInt32BE(0)) {
        const body = pending.subarray(4, 4 + pending.readUInt32BE(0));
        pending = pending.subarray(4 + body.length);
        if (mode === 'silent') continue;
        if (!greeted) {
          greeted = true;
          conn.write(helloReply);
        } else {
          answers[mode](conn, body);
        }
      }
    });
  })
  .listen(socket, () => console.log('listening on ' + socket));
