'use strict';
// The control channel's percent-encoding (docs/protocol.md): bytes of
// printable ASCII but space and '%' go as they are, the rest as %XX.

function encode(text) {
  let out = '';
  for (const byte of Buffer.from(text, 'utf8')) {
    out += byte > 0x20 && byte < 0x7f && byte !== 0x25 ? String.fromCharCode(byte) : `%${byte.toString(16).toUpperCase().padStart(2, '0')}`;
  }
  return out;
}

// null for a word that is not well encoded.
function decode(word) {
  const bytes = [];
  for (let i = 0; i < word.length; i++) {
    const code = word.charCodeAt(i);
    if (code !== 0x25) {
      if (code <= 0x20 || code >= 0x7f) return null;
      bytes.push(code);
      continue;
    }
    const hex = word.slice(i + 1, i + 3);
    if (!/^[0-9a-fA-F]{2}$/.test(hex)) return null;
    bytes.push(parseInt(hex, 16));
    i += 2;
  }
  return Buffer.from(bytes).toString('utf8');
}

module.exports = { encode, decode };
