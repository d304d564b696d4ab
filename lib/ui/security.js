'use strict';
// Who may use the page: a request that carries the token of the printed
// URL, addressed to this loopback server by name (a Host of 127.0.0.1:PORT or
// localhost:PORT, so a DNS-rebinding page cannot reach it), and sent from
// that same origin when the browser says where from (so another site cannot
// write through it).
const crypto = require('crypto');

const TOKEN_BYTES = 24;
const TOKEN_HEADER = 'x-tarvex-token';

const newToken = () => crypto.randomBytes(TOKEN_BYTES).toString('base64url');

function sameToken(given, token) {
  if (typeof given !== 'string') return false;
  const a = Buffer.from(given);
  const b = Buffer.from(token);
  return a.length === b.length && crypto.timingSafeEqual(a, b);
}

// The reason to refuse a request, or null. A write must carry the token in
// its header: a header no other site's page can set without our consent.
function refusal(request, url, { port, token, write = false }) {
  const hosts = [`127.0.0.1:${port}`, `localhost:${port}`];
  const host = request.headers.host;
  if (!hosts.includes(host)) return 'this server answers only to 127.0.0.1 and localhost';
  const origin = request.headers.origin;
  if (origin !== undefined && origin !== `http://${host}`) return 'a request from another origin';
  const site = request.headers['sec-fetch-site'];
  if (site !== undefined && site !== 'same-origin' && site !== 'none') return 'a request from another site';
  const given = write ? request.headers[TOKEN_HEADER] : url.searchParams.get('token') ?? request.headers[TOKEN_HEADER];
  if (!sameToken(given, token)) return write ? `a write needs the token in its ${TOKEN_HEADER} header` : 'no token, or not this server\'s';
  return null;
}

module.exports = { newToken, refusal, TOKEN_HEADER };
