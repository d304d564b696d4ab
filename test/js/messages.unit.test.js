'use strict';
// docs/api.md holds the one list of messages and error codes; the addon's
// sources and the JavaScript hold the strings themselves. These checks read
// both as text, so that neither side can change without the other.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const markdown = require('./support/markdown');

const root = path.resolve(__dirname, '../..');
const read = (file) => fs.readFileSync(path.join(root, file), 'utf8');
const api = read('docs/api.md');

function filesUnder(folder, pattern) {
  const found = [];
  for (const entry of fs.readdirSync(path.join(root, folder), { withFileTypes: true })) {
    const relative = path.posix.join(folder, entry.name);
    if (entry.isDirectory()) found.push(...filesUnder(relative, pattern));
    else if (pattern.test(entry.name)) found.push(relative);
  }
  return found;
}

// The string literals of C or C++ source, comments and character literals
// left out, escapes kept as written.
function stringLiterals(source) {
  const literals = [];
  for (const match of source.matchAll(/\/\/[^\n]*|\/\*[\s\S]*?\*\/|'(?:\\.|[^'\\\n])*'|"((?:\\.|[^"\\\n])*)"/g)) {
    if (match[1] !== undefined) literals.push(match[1].replace(/\\(["\\'])/g, '$1'));
  }
  return literals;
}

// Upper-case placeholders stand for what a call was given; the fixed pieces
// between them are what the code must spell.
const PLACEHOLDER = /\b(?:NAME|VALUE|MS|N|WHAT|REASON|FIX)\b/;
const pieces = (message) => message.split(PLACEHOLDER).filter((piece) => piece !== '');

const nativeSources = filesUnder('src', /\.(cc|h)$/);
const nativeLiterals = nativeSources.flatMap((file) => stringLiterals(read(file)));
// A message starts with a capital and has more than one word; names of
// functions, paths and symbols do not.
const nativeMessages = [...new Set(nativeLiterals.filter((s) => /^[A-Z][^ ]* ./.test(s)))];

const listed = markdown.tableRows(markdown.section(api, 'Messages')).map((cells) => {
  const spans = markdown.codeSpans(cells[0]);
  assert.equal(spans.length, 1, `one message per row: ${cells[0]}`);
  return spans[0];
});

describe('the messages of docs/api.md', () => {
  it('reads literals the way a compiler does', () => {
    const source = [
      '// "Not this one"',
      'throw E("Couldn\'t read " + name);  /* nor "This" */',
      "char c = '\"'; auto s = \"Say \\\"hi\\\"\";",
    ].join('\n');
    assert.deepEqual(stringLiterals(source), ["Couldn't read ", 'Say "hi"']);
  });

  it('finds the addon\'s messages where it looks', () => {
    assert.ok(nativeSources.includes('src/addon.cc'), nativeSources.join(', '));
    for (const known of ['Wrong Arguments passed', 'Lost connection to tarvex', "Couldn't read "]) {
      assert.ok(nativeMessages.includes(known), known);
    }
  });

  it('lists every message the addon\'s sources raise', () => {
    const starts = listed.map((message) => pieces(message)[0]);
    const unlisted = nativeMessages.filter((literal) => !listed.includes(literal) && !starts.includes(literal));
    assert.deepEqual(unlisted, []);
  });

  it('lists only messages the addon\'s sources spell, piece by piece', () => {
    const unknown = listed.filter((message) => !pieces(message).every((piece) => nativeLiterals.includes(piece)));
    assert.deepEqual(unknown, []);
  });

  it('is the one list: the declarations link to it instead of repeating it', () => {
    const declarations = read('lib/index.d.ts');
    assert.match(declarations, /docs\/api\.md#messages\b/);
    const repeated = listed.filter((message) => declarations.includes(pieces(message)[0].trim()));
    assert.deepEqual(repeated, []);
    assert.match(read('README.md'), /\]\(docs\/api\.md#messages\)/);
  });
});

describe('the error codes of docs/api.md', () => {
  const rows = markdown.tableRows(markdown.section(api, 'Error codes'));
  const javascript = filesUnder('lib', /\.(js|mjs|cjs)$/).map((file) => read(file)).join('\n');
  const sources = javascript + nativeLiterals.join('\n');

  it('lists exactly the codes the JavaScript gives its errors', () => {
    const used = new Set([...javascript.matchAll(/\b(ERR_TARVEX_[A-Z_]+)\b/g)].map((m) => m[1]));
    const documented = rows.map((cells) => markdown.codeSpans(cells[0])[0]);
    assert.deepEqual([...new Set(documented)].sort(), [...used].sort());
  });

  it('gives each code a message the code spells, piece by piece', () => {
    const unknown = [];
    for (const cells of rows) {
      const messages = [...cells[1].matchAll(/"([^"]+)"/g)].map((m) => m[1]);
      assert.ok(messages.length > 0, `a message for ${cells[0]}`);
      for (const message of messages) {
        if (!pieces(message).every((piece) => sources.includes(piece))) unknown.push(message);
      }
    }
    assert.deepEqual(unknown, []);
  });
});
