'use strict';
// The page's HTTP server, on 127.0.0.1 only. Every request is checked first
// (security.js); then the page's files, the event stream, the export, and
// with --allow-write the writes.
const http = require('http');
const { refusal, TOKEN_HEADER } = require('./security');
const { loadAssets } = require('./assets');
const { EventStreams } = require('./events');
const { exportRecording } = require('./export');

const MAX_BODY_BYTES = 16 * 1024;
const MAX_STREAMS = 16;
const MAX_HISTORY_ASKED = 1000000;
const HEADERS = {
  'Cache-Control': 'no-store',
  'X-Content-Type-Options': 'nosniff',
  'Referrer-Policy': 'no-referrer',
  'Content-Security-Policy': "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'",
};

function send(response, status, type, body, extra = {}) {
  response.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(body), ...extra });
  response.end(body);
}
const sendJson = (response, status, object) => send(response, status, 'application/json; charset=utf-8', JSON.stringify(object));

// The history count a page asks for, bounded; the whole history by default.
function historyCount(url) {
  const text = url.searchParams.get('history');
  const n = Number(text);
  return text !== null && /^\d+$/.test(text) ? Math.min(n, MAX_HISTORY_ASKED) : MAX_HISTORY_ASKED;
}

function readBody(request) {
  return new Promise((resolve, reject) => {
    let body = '';
    request.setEncoding('utf8');
    request.on('data', (text) => {
      body += text;
      if (body.length > MAX_BODY_BYTES) {
        // The rest is read and dropped, so that the answer can reach the page.
        request.removeAllListeners('data');
        request.resume();
        body = '';
        reject(Object.assign(new Error(`a body over ${MAX_BODY_BYTES} bytes`), { status: 413 }));
      }
    });
    request.on('end', () => resolve(body));
    request.on('error', reject);
  });
}

class UiServer {
  #hub;
  #settings; // { token, allowWrite, socket, interval, version, historyLength }
  #assets = loadAssets();
  #streams;
  #server;
  port = null;

  constructor(hub, settings) {
    this.#hub = hub;
    this.#settings = settings;
    this.#streams = new EventStreams(hub);
    this.#server = http.createServer({ requestTimeout: 30000, headersTimeout: 10000 }, (request, response) => this.#handle(request, response));
    this.#server.keepAliveTimeout = 5000;
  }

  listen(port) {
    return new Promise((resolve, reject) => {
      this.#server.once('error', reject);
      this.#server.listen(port, '127.0.0.1', () => {
        this.port = this.#server.address().port;
        resolve(this);
      });
    });
  }

  get url() {
    return `http://127.0.0.1:${this.port}/?token=${this.#settings.token}`;
  }

  close() {
    this.#streams.close();
    this.#server.closeAllConnections?.();
    return new Promise((resolve) => this.#server.close(() => resolve()));
  }

  async #handle(request, response) {
    for (const [k, v] of Object.entries(HEADERS)) response.setHeader(k, v);
    const url = new URL(request.url, 'http://127.0.0.1');
    const write = request.method === 'POST';
    const why = refusal(request, url, { port: this.port, token: this.#settings.token, write });
    if (why) return sendJson(response, 403, { error: why });
    try {
      if (write) return await this.#write(request, response, url);
      if (request.method !== 'GET' && request.method !== 'HEAD') return sendJson(response, 405, { error: 'GET or POST only' });
      return this.#get(request, response, url);
    } catch (error) {
      if (!response.headersSent) sendJson(response, error.status ?? 500, { error: error.message });
      else response.destroy();
    }
  }

  #get(request, response, url) {
    const asset = this.#assets.get(url.pathname);
    if (asset) {
      const body = url.pathname === '/' ? asset.body.replaceAll('{{TOKEN}}', this.#settings.token) : asset.body;
      return send(response, 200, asset.type, body);
    }
    if (url.pathname === '/api/events') {
      if (this.#streams.count >= MAX_STREAMS) return sendJson(response, 503, { error: `at most ${MAX_STREAMS} pages at once` });
      return this.#streams.open(request, response, this.#snapshot(historyCount(url)));
    }
    if (url.pathname === '/api/state') return sendJson(response, 200, this.#snapshot(historyCount(url)));
    if (url.pathname === '/api/export') return this.#export(response, url);
    return sendJson(response, 404, { error: 'no such page' });
  }

  #snapshot(count) {
    const { allowWrite, interval, historyLength } = this.#settings;
    return { allowWrite, interval, historyLength, now: Date.now(), variables: this.#hub.snapshot(count) };
  }

  #export(response, url) {
    const asked = url.searchParams.get('names');
    const names = asked ? new Set(asked.split(',')) : null;
    const variables = this.#hub.snapshot(historyCount(url)).filter((v) => names === null || names.has(v.name));
    const body = exportRecording(variables, this.#settings);
    response.writeHead(200, {
      'Content-Type': 'application/x-ndjson; charset=utf-8',
      'Content-Length': body.length,
      'Content-Disposition': 'attachment; filename="tarvex-recording.jsonl"',
    });
    response.end(body);
  }

  async #write(request, response, url) {
    if (!this.#settings.allowWrite) return sendJson(response, 403, { error: 'writes are off: start tarvex ui with --allow-write' });
    if (url.pathname !== '/api/write') return sendJson(response, 404, { error: 'no such page' });
    if (!/^application\/json\b/.test(request.headers['content-type'] ?? '')) return sendJson(response, 415, { error: 'a write is JSON' });
    let fields;
    try {
      fields = JSON.parse(await readBody(request));
    } catch (error) {
      if (error.status) response.setHeader('Connection', 'close');
      return sendJson(response, error.status ?? 400, { error: error.status ? error.message : 'not JSON' });
    }
    const { name, value } = fields ?? {};
    if (typeof name !== 'string' || typeof value !== 'string') return sendJson(response, 400, { error: 'a write is { "name": STRING, "value": STRING }' });
    if (!this.#hub.has(name)) return sendJson(response, 404, { error: `${JSON.stringify(name)} is not shown here` });
    try {
      await this.#hub.write(name, value);
    } catch (error) {
      return sendJson(response, 502, { error: error.message, code: error.code ?? null, status: error.status ?? null });
    }
    return sendJson(response, 200, { name, value });
  }
}

module.exports = { UiServer, TOKEN_HEADER };
