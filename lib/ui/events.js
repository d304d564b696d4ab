'use strict';
// Server-sent events to the pages: a snapshot first, then the changes,
// gathered for FLUSH_MS so that a hundred variables changing make one event
// rather than a hundred. A page that does not take its events is dropped
// once MAX_BUFFERED_BYTES of them wait.
const FLUSH_MS = 50;
const HEARTBEAT_MS = 15000;
const MAX_BUFFERED_BYTES = 1024 * 1024;

class EventStreams {
  #hub;
  #streams = new Set();
  #pending = [];
  #timer = null;
  #heartbeat;
  #unlisten;

  constructor(hub) {
    this.#hub = hub;
    this.#unlisten = hub.listen((change) => this.#queue(change));
    this.#heartbeat = setInterval(() => this.#send(': still here\n\n'), HEARTBEAT_MS);
    this.#heartbeat.unref();
  }

  get count() {
    return this.#streams.size;
  }

  // Starts the stream on `response` with `first` (the snapshot) as its first event.
  open(request, response, first) {
    response.writeHead(200, { 'Content-Type': 'text/event-stream; charset=utf-8', Connection: 'keep-alive' });
    response.write(event('snapshot', first));
    this.#streams.add(response);
    const close = () => this.#streams.delete(response);
    request.on('close', close);
    response.on('error', close);
  }

  close() {
    this.#unlisten();
    clearInterval(this.#heartbeat);
    clearTimeout(this.#timer);
    for (const response of this.#streams) response.end();
    this.#streams.clear();
  }

  #queue(change) {
    this.#pending.push(change);
    if (this.#timer === null) this.#timer = setTimeout(() => this.#flush(), FLUSH_MS);
  }

  #flush() {
    this.#timer = null;
    const changes = this.#pending;
    this.#pending = [];
    if (changes.length > 0) this.#send(event('changes', changes));
  }

  #send(text) {
    for (const response of this.#streams) {
      if (response.writableLength > MAX_BUFFERED_BYTES) {
        this.#streams.delete(response);
        response.destroy();
        continue;
      }
      response.write(text);
    }
  }
}

const event = (name, data) => `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;

module.exports = { EventStreams };
