'use strict';
// The manual's links and its layout table: the package ships README.md and
// docs/, so every relative link must land on a file the package holds and on
// a heading that is there, and the layout must name only what exists.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const markdown = require('./support/markdown');

const root = path.resolve(__dirname, '../..');
const read = (file) => fs.readFileSync(path.join(root, file), 'utf8');
const pages = ['README.md', ...fs.readdirSync(path.join(root, 'docs')).filter((f) => f.endsWith('.md')).map((f) => `docs/${f}`)];

// Whether a repository path would be in the packed package.
const shipped = (() => {
  const files = require(path.join(root, 'package.json')).files;
  return (file) => file === 'package.json' || files.some((entry) => (entry.endsWith('/') ? file.startsWith(entry) : file === entry));
})();

const anchorsOf = new Map();
function anchors(file) {
  if (!anchorsOf.has(file)) anchorsOf.set(file, new Set(markdown.headings(read(file)).map((h) => h.anchor)));
  return anchorsOf.get(file);
}

// What is wrong with one relative link from `from`, or null.
function brokenLink(from, target) {
  const [pathPart, anchor] = target.split('#');
  const file = pathPart === '' ? from : path.posix.normalize(path.posix.join(path.posix.dirname(from), decodeURI(pathPart)));
  if (file.startsWith('..')) return 'leaves the repository';
  if (!fs.existsSync(path.join(root, file))) return `${file} does not exist`;
  if (!shipped(file)) return `${file} is not in the package`;
  if (anchor === undefined) return null;
  if (!file.endsWith('.md')) return `an anchor into ${file}, which is no page`;
  if (!anchors(file).has(anchor)) return `${file} has no heading #${anchor}`;
  return null;
}

describe('the manual', () => {
  it('finds headings and links the way GitHub does', () => {
    const page = [
      '# One `two()` [three](x.md)',
      '## interface.start([path])',
      '### client.read(name[, options])',
      '## Repeat', '## Repeat',
      '```sh', '# not a heading [nor](a-link.md)', '```',
      'See [a](b.md#c) and `[code](d.md)`.',
    ].join('\n');
    assert.deepEqual(markdown.headings(page).map((h) => h.anchor),
      ['one-two-three', 'interfacestartpath', 'clientreadname-options', 'repeat', 'repeat-1']);
    assert.deepEqual(markdown.links(page).map((l) => l.target), ['x.md', 'b.md#c']);
  });

  it('has every relative link land on a shipped file and an existing heading', () => {
    const broken = [];
    for (const page of pages) {
      for (const { target, number } of markdown.links(read(page))) {
        if (/^[a-z][a-z0-9+.-]*:/i.test(target)) continue;
        const problem = brokenLink(page, target);
        if (problem) broken.push(`${page}:${number}: ${target}: ${problem}`);
      }
    }
    assert.deepEqual(broken, []);
  });

  it('has the declarations link to headings that exist', () => {
    const declarations = 'lib/index.d.ts';
    const targets = [...read(declarations).matchAll(/\{@link\s+(\S+)/g)].map((m) => m[1]);
    assert.ok(targets.length > 0, 'the declarations link into the manual');
    const broken = targets.map((t) => [t, brokenLink(declarations, t)]).filter(([, problem]) => problem);
    assert.deepEqual(broken, []);
  });

  it('gives each method of both classes a heading of its own', () => {
    const titles = markdown.headings(read('docs/api.md')).map((h) => h.text);
    const sync = ['start', 'stop', 'isConnected', 'read', 'write'];
    const client = ['start', 'read', 'write', 'readMany', 'isConnected', 'stop', 'watch'];
    const missing = [
      ...sync.map((m) => `interface.${m}(`),
      ...client.map((m) => `client.${m}(`),
      'new TarvexInterface(', 'new TarvexClient(',
    ].filter((prefix) => !titles.some((t) => t.startsWith(prefix)));
    assert.deepEqual(missing, []);
  });
});

function trackedFiles() {
  try {
    const out = execFileSync('git', ['ls-files'], { cwd: root, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    return out.split('\n').filter(Boolean);
  } catch {
    return null;
  }
}

describe('the layout table of docs/development.md', () => {
  const rows = markdown.tableRows(markdown.section(read('docs/development.md'), 'Layout'));
  const folderCells = rows.map((cells) => markdown.codeSpans(cells[0]));

  // A code span names a path when it has a '/' or a file extension; names
  // such as `TarvexClient` or `node --test` do not.
  const looksLikePath = (span) => /^[\w.*/-]+$/.test(span) && (span.includes('/') || /\.(\w+|\*)$/.test(span));

  function globToRegExp(glob) {
    return new RegExp(`^${glob.split('*').map((part) => part.replace(/[.+?^${}()|[\]\\]/g, '\\$&')).join('[^/]*')}$`);
  }
  function walk(folder) {
    const found = [];
    for (const entry of fs.readdirSync(path.join(root, folder), { withFileTypes: true })) {
      if (entry.name === 'node_modules') continue;
      const relative = path.posix.join(folder, entry.name);
      found.push(relative);
      if (entry.isDirectory()) found.push(...walk(relative));
    }
    return found;
  }
  // A name resolves from the root, from the row's folder, or, a bare file
  // name, anywhere inside the row's folder.
  function exists(name, folders) {
    const bare = name.replace(/\/$/, '');
    const pattern = globToRegExp(bare);
    const candidates = ['.', ...folders];
    for (const base of candidates) {
      const dir = path.posix.dirname(path.posix.join(base, bare));
      if (!fs.existsSync(path.join(root, dir))) continue;
      const leaf = globToRegExp(path.posix.basename(bare));
      if (fs.readdirSync(path.join(root, dir)).some((entry) => leaf.test(entry))) return true;
    }
    if (bare.includes('/')) return false;
    return folders.some((folder) => walk(folder).some((file) => pattern.test(path.posix.basename(file))));
  }

  it('names only folders and files that exist', () => {
    const missing = [];
    rows.forEach((cells, index) => {
      const folders = folderCells[index].filter((span) => span.endsWith('/') && fs.existsSync(path.join(root, span)));
      for (const span of cells.flatMap((cell) => markdown.codeSpans(cell)).filter(looksLikePath)) {
        if (!exists(span, folders)) missing.push(`${folderCells[index].join(', ')}: ${span}`);
      }
    });
    assert.deepEqual(missing, []);
  });

  // Outside a git checkout (an unpacked copy of the tree) there is nothing to compare.
  const tracked = trackedFiles();
  it('lists every top-level folder and file the repository tracks', { skip: tracked ? false : 'not a git checkout' }, () => {
    const top = [...new Set(tracked.map((file) => (file.includes('/') ? `${file.split('/')[0]}/` : file)))];
    const named = new Set(rows.flatMap((cells) => markdown.codeSpans(cells[0])));
    assert.deepEqual(top.filter((entry) => !named.has(entry)), []);
  });
});

// What one runs has its #! line and may be run; what is sourced has
// neither, and lives in scripts/lib/.
describe('the scripts folders of docs/development.md', () => {
  const shells = (dir) => fs.readdirSync(path.join(root, dir)).filter((f) => f.endsWith('.sh')).map((f) => `${dir}/${f}`);
  const kind = (file) => {
    const runnable = read(file).startsWith('#!') && (fs.statSync(path.join(root, file)).mode & 0o111) !== 0;
    return runnable ? 'run' : 'sourced';
  };
  it('keeps entry points in scripts/ and sourced helpers in scripts/lib/', () => {
    const misplaced = [
      ...shells('scripts').filter((f) => kind(f) !== 'run').map((f) => `${f}: sourced, or lacks #! or its x bit`),
      ...shells('scripts/lib').filter((f) => kind(f) !== 'sourced').map((f) => `${f}: a script one runs`),
    ];
    assert.ok(shells('scripts/lib').length > 0, 'scripts/lib/ is read');
    assert.deepEqual(misplaced, []);
  });
  it('names every sourced helper in its table', () => {
    const text = read('docs/development.md');
    assert.deepEqual(shells('scripts/lib').filter((f) => !text.includes(`| \`${f}\``)), []);
  });
});

describe('the tests of docs/development.md', () => {
  // The section's tables, apart: the subjects first, then the levels.
  const tables = [];
  let lines = null;
  for (const line of markdown.section(read('docs/development.md'), 'Tests')) {
    if (!line.startsWith('|')) lines = null;
    else if (lines) lines.push(line);
    else tables.push((lines = [line]));
  }
  const [subjects, levels] = tables.map((table) => new Set(markdown.tableRows(table).flatMap((cells) => markdown.codeSpans(cells[0]))));

  it('name the subject and level of every JavaScript test file', () => {
    const misnamed = fs.readdirSync(path.join(root, 'test', 'js')).filter((file) => file.endsWith('.test.js')).filter((file) => {
      const [subjectTopic, level, ...rest] = file.split('.');
      return rest.join('.') !== 'test.js' || !subjects.has(subjectTopic.split('_')[0]) || !levels.has(level);
    });
    assert.ok(subjects.has('client') && levels.has('unit'), 'both tables are found');
    assert.deepEqual(misnamed, []);
  });
});
