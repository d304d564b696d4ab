'use strict';
// One connection to a daemon's control socket, kept open for a run of
// commands (a replay sends many), opened again when the daemon closed it
// (it closes one idle past its stall timeout). Commands go one at a time,
// each bounded in time; a reply is one line.
const net = require('net');

const COMMAND_TIMEOUT_MS = 5000;
const MAX_REPLY_BYTES = 1024 * 1024;
const IDLE_CLOSE = 'error idle for too long; closing';

class ControlConnection {
  #path;
  #socket = null;
  #buffered = '';
  #waiting = null; // { resolve, reject, timer }
  #queue = Promise.resolve();
  #closed = false;

  constructor(path) {
    this.#path = path;
  }

  get path() {
    return this.#path;
  }

  // Resolves with the reply line; rejects when there is none in time.
  send(line) {
    const turn = this.#queue.then(() => this.#exchange(line));
    this.#queue = turn.catch(() => {});
    return turn;
  }

  close() {
    this.#closed = true;
    this.#drop(new Error('the control connection is closed'));
  }

  // A daemon closes a connection idle past its stall timeout, saying so; a
  // command sent as it did was not taken, and goes again on a new one.
  async #exchange(line) {
    const reply = await this.#once(line);
    if (reply !== IDLE_CLOSE) return reply;
    this.#drop(new Error('closed as idle'));
    return this.#once(line);
  }

  async #once(line) {
    if (this.#closed) throw new Error('the control connection is closed');
    if (this.#socket === null) await this.#open();
    return new Promise((resolve, reject) => {
      const word = line.split(' ')[0];
      const timer = setTimeout(() => this.#drop(new Error(`no answer to "${word}" within ${COMMAND_TIMEOUT_MS} ms`)), COMMAND_TIMEOUT_MS);
      this.#waiting = { resolve, reject, timer };
      this.#socket.write(`${line}\n`);
    });
  }

  #open() {
    return new Promise((resolve, reject) => {
      const socket = net.createConnection(this.#path);
      socket.setEncoding('utf8');
      socket.once('connect', () => {
        socket.removeListener('error', reject);
        this.#socket = socket;
        this.#buffered = '';
        socket.on('data', (text) => this.#take(text));
        socket.on('error', (error) => this.#drop(new Error(`control socket: ${error.message}`), socket));
        socket.on('close', () => this.#drop(new Error('the control socket closed without an answer'), socket));
        resolve();
      });
      socket.once('error', (error) => reject(new Error(`control socket ${this.#path}: ${error.message}`)));
    });
  }

  // A line that no command waits for (the daemon's word before it closes an
  // idle connection) is dropped.
  #take(text) {
    this.#buffered += text;
    for (let end = this.#buffered.indexOf('\n'); end >= 0; end = this.#buffered.indexOf('\n')) {
      const reply = this.#buffered.slice(0, end).replace(/\r$/, '');
      this.#buffered = this.#buffered.slice(end + 1);
      const waiting = this.#waiting;
      this.#waiting = null;
      if (waiting) {
        clearTimeout(waiting.timer);
        waiting.resolve(reply);
      }
    }
    if (this.#buffered.length > MAX_REPLY_BYTES) this.#drop(new Error('a control reply longer than 1 MiB'));
  }

  // The socket is done with; a command waiting on it fails.
  #drop(error, socket = this.#socket) {
    if (socket !== this.#socket || socket === null) return;
    this.#socket = null;
    socket.destroy();
    const waiting = this.#waiting;
    this.#waiting = null;
    if (waiting) {
      clearTimeout(waiting.timer);
      waiting.reject(error);
    }
  }
}

// "error -3 invalid name" as "invalid name (status -3)".
function refusal(reply) {
  const status = /^error (-?\d+) (.*)$/.exec(reply);
  return status ? `${status[2]} (status ${status[1]})` : reply.replace(/^error /, '');
}

module.exports = { ControlConnection, refusal };
