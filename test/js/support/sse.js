'use strict';
// HTTP against `tarvex ui` from the tests: plain requests with chosen
// headers, and an event stream whose events are collected as they come.
const http = require('http');

// Resolves with { status, headers, body } (the body as text).
function request(url, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers, timeout: 10000 }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on('timeout', () => req.destroy(new Error(`no answer from ${url}`)));
    req.on('error', reject);
    req.end(body);
  });
}

// An open event stream: `events` holds { event, data, at } as they arrive.
class EventStream {
  constructor(url, headers = {}) {
    this.events = [];
    this.status = null;
    let buffered = '';
    this.opened = new Promise((resolve, reject) => {
      this.req = http.get(url, { headers }, (res) => {
        this.status = res.statusCode;
        res.setEncoding('utf8');
        res.on('data', (text) => {
          buffered += text;
          for (let end = buffered.indexOf('\n\n'); end >= 0; end = buffered.indexOf('\n\n')) {
            const block = buffered.slice(0, end);
            buffered = buffered.slice(end + 2);
            const event = /^event: (.*)$/m.exec(block);
            const data = /^data: (.*)$/m.exec(block);
            if (event && data) this.events.push({ event: event[1], data: JSON.parse(data[1]), at: performance.now() });
          }
        });
        resolve(res);
      });
      this.req.on('error', reject);
    });
  }

  // Every change so far, in order.
  changes() {
    return this.events.filter((e) => e.event === 'changes').flatMap((e) => e.data.map((c) => ({ ...c, at: e.at })));
  }

  close() {
    this.req.destroy();
  }
}

module.exports = { request, EventStream };
