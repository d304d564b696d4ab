'use strict';
// The commands of `tarvex` are the modules lib/cli/commands/index.js lists:
// each declares its name, usage, arity, options and run, and the help, the
// usage errors and the dispatch come from those declarations alone. Each
// case runs the command line in a Node of its own, some with a made-up
// command put into the list first.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const paths = require('./support/paths');

const folder = path.join(paths.root, 'lib', 'cli', 'commands');
const bin = path.join(paths.root, 'bin', 'tarvex.js');
const commands = require('../../lib/cli/commands');
const { GLOBAL_OPTIONS } = require('../../lib/cli/global_options');
const [node, ...nodeArgs] = paths.nodeCommand;

// Made-up commands: `echo` takes the global options, `tally` options of its
// own. Each prints what it was given, and fails on demand.
const MADE_UP = `
  const { UsageError } = require(${JSON.stringify(path.join(paths.root, 'lib', 'cli', 'usage_error'))});
  const { GLOBAL_OPTIONS } = require(${JSON.stringify(path.join(paths.root, 'lib', 'cli', 'global_options'))});
  const list = require(${JSON.stringify(folder)});
  const fail = (names) => {
    if (names.includes('misuse')) throw new UsageError('echo misused');
    if (names.includes('break')) throw new Error('it broke');
  };
  list.push({
    name: 'echo',
    usage: { synopsis: 'tarvex echo NAME NAME [--json]', summary: 'say two names back' },
    arity: { min: 2, max: 2, shape: 'two names' },
    options: GLOBAL_OPTIONS,
    run(options, { output }) {
      fail(options.names);
      output.line(JSON.stringify({ names: options.names, json: options.json, timeout: options.timeout }));
      return 7;
    },
  });
  list.push({
    name: 'tally',
    usage: { synopsis: 'tarvex tally [NAME] [--count N] [--and-a-very-long-option-that-pushes-the-summary-down]', summary: 'count' },
    arity: { min: 0, max: 1, shape: 'at most one name' },
    options: { count: { type: 'string' }, json: { type: 'boolean' } },
    run({ values, positionals }, { output }) {
      fail(positionals);
      output.line(JSON.stringify({ values, positionals }));
      return 0;
    },
  });
`;

// What the command line's start required of the package: nothing of the
// addon's loader nor of the client before a command asks for it.
const LOADED = `
  process.on('exit', () => {
    const heavy = Object.keys(require.cache).filter((f) => /[/\\\\]lib[/\\\\](index\\.js|native[/\\\\]|client[/\\\\])|\\.node$/.test(f));
    process.stderr.write('loaded:' + JSON.stringify(heavy) + '\\n');
  });
`;

function tarvex(args, { madeUp = false } = {}) {
  const script = `${LOADED}${madeUp ? MADE_UP : ''}
    process.argv = [process.argv[0], ${JSON.stringify(bin)}, ...process.argv.slice(1)];
    require(${JSON.stringify(bin)});`;
  const r = spawnSync(node, [...nodeArgs, '-e', script, '--', ...args], { encoding: 'utf8', timeout: 60000 });
  assert.equal(r.error, undefined);
  const [err, loaded] = r.stderr.split(/^loaded:(.*)\n/m);
  return { code: r.status, out: r.stdout, err, loaded: JSON.parse(loaded ?? '"no exit line"') };
}

const count = (text, piece) => text.split(piece).length - 1;
const usageError = (message) => `tarvex: ${message}\ntry tarvex --help\n`;

describe('the commands folder', () => {
  it('lists every module of the folder, each declaring its name, usage, arity, options and run', () => {
    const files = fs.readdirSync(folder).filter((f) => f.endsWith('.js') && f !== 'index.js');
    assert.deepEqual(commands.map((c) => `${c.name}.js`).sort(), files.sort(), 'index.js lists each module once');
    for (const c of commands) {
      assert.equal(c, require(path.join(folder, `${c.name}.js`)), `${c.name}: named as its file`);
      assert.ok(c.usage.synopsis.startsWith(`tarvex ${c.name}`) && c.usage.summary.length > 0, `${c.name}: usage`);
      const { min, max, shape } = c.arity;
      assert.ok(Number.isInteger(min) && min >= 0 && (Number.isInteger(max) || max === Infinity) && max >= min, `${c.name}: arity`);
      assert.ok(typeof shape === 'string' && shape.length > 0, `${c.name}: arity's shape`);
      const own = Object.values(c.options).every((o) => ['string', 'boolean'].includes(o.type));
      assert.ok(c.options === GLOBAL_OPTIONS || own, `${c.name}: the global options or a parseArgs table`);
      assert.equal(typeof c.run, 'function', `${c.name}: run`);
    }
  });

  it('prints each usage once, in the order of the list, and loads nothing of the package for it', () => {
    const r = tarvex(['--help']);
    assert.equal(r.code, 0, r.err);
    assert.deepEqual(r.loaded, []);
    for (const c of commands) {
      assert.equal(count(r.out, `  ${c.usage.synopsis} `) + count(r.out, `  ${c.usage.synopsis}\n`), 1, c.name);
      assert.equal(count(r.out, c.usage.summary), 1, c.name);
    }
    const at = commands.map((c) => r.out.indexOf(`  ${c.usage.synopsis}`));
    assert.deepEqual(at, [...at].sort((a, b) => a - b));
  });

  // For each command, one name too few and one too many, as its arity says.
  const arityCases = commands.flatMap((c) => {
    const names = (n) => Array.from({ length: n }, (_, i) => `n${i}`);
    const cases = [];
    if (c.arity.min > 0) cases.push([c, names(c.arity.min - 1)]);
    if (c.arity.max !== Infinity) cases.push([c, names(c.arity.max + 1)]);
    return cases;
  });
  it('refuses a wrong number of names to each command, as its arity declares', () => {
    assert.ok(arityCases.length >= 4, 'read, write, watch and doctor have bounds');
    for (const [c, names] of arityCases) {
      const r = tarvex([c.name, ...names, '--socket', '/nowhere/tarvex.uds']);
      assert.deepEqual([r.code, r.err, r.out], [2, usageError(`${c.name} takes ${c.arity.shape}`), ''], `${c.name} ${names.join(' ')}`);
      assert.deepEqual(r.loaded, [], c.name);
    }
  });
});

describe('a command added to the list', () => {
  const cases = [
    ['its usage in the help, on one line or, long, with the summary below', ['--help'], 0, (r) => {
      assert.equal(count(r.out, '  tarvex echo NAME NAME [--json]       say two names back\n'), 1, r.out);
      assert.match(r.out, /\n {2}tarvex tally \[NAME\] [^\n]*-down\]\n {39}count\n\nOptions:\n/);
    }],
    ['the global options, checked', ['echo', 'a', '-5', '--json', '--timeout', '250'], 7, (r) => {
      assert.deepEqual(JSON.parse(r.out), { names: ['a', '-5'], json: true, timeout: 250 });
    }],
    ['its arity', ['echo', 'a'], 2, (r) => assert.equal(r.err, usageError('echo takes two names'))],
    ['the global options\' errors', ['echo', 'a', 'b', '--timeout', 'abc'], 2, (r) => {
      assert.equal(r.err, usageError('--timeout wants a whole number of milliseconds from 1 to 3600000: abc'));
    }],
    ['a usage error from its run', ['echo', 'a', 'misuse'], 2, (r) => assert.equal(r.err, usageError('echo misused'))],
    ['a failure from its run, with its exit code', ['echo', 'a', 'break'], 1, (r) => assert.equal(r.err, 'tarvex: it broke\n')],
    ['options of its own, parsed strictly', ['--json', 'tally', 'x', '--count', '3'], 0, (r) => {
      assert.deepEqual(JSON.parse(r.out), { values: { json: true, count: '3' }, positionals: ['x'] });
    }],
    ['an option it does not take', ['tally', '--timeout', '5'], 2, (r) => assert.match(r.err, /^tarvex: Unknown option '--timeout'/)],
    ['its arity, with options of its own', ['tally', 'x', 'y'], 2, (r) => assert.equal(r.err, usageError('tally takes at most one name'))],
    ['--help anywhere', ['tally', '--bogus', '--help'], 0, (r) => assert.match(r.out, /^Usage:\n/)],
    ['a failure from its run, as text', ['tally', 'break', '--json'], 1, (r) => assert.equal(r.err, 'tarvex: it broke\n')],
  ];
  for (const [what, args, code, check] of cases) {
    it(`has ${what}`, () => {
      const r = tarvex(args, { madeUp: true });
      assert.equal(r.code, code, `${args.join(' ')}: ${r.err}`);
      assert.deepEqual(r.loaded, [], 'the package is not loaded');
      check(r);
    });
  }
});
