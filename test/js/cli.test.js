'use strict';
// The tarvex command line against tarvexd.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const paths = require('./support/paths');
const { Daemon, startDaemon } = require('./support/daemon');

const cli = path.join(paths.root, 'bin', 'tarvex.js');
const env = { ...process.env, TARVEX_ADDON: paths.addon };
const [node, ...nodeArgs] = paths.nodeCommand;

function tarvex(...args) {
  const r = spawnSync(node, [...nodeArgs, cli, ...args], { encoding: 'utf8', env, timeout: 60000 });
  return { code: r.status, out: r.stdout, err: r.stderr };
}

describe('the tarvex command', () => {
  let daemon;
  const on = (...args) => tarvex(...args, '--socket', daemon.socket);
  before(async () => {
    const dir = fs.mkdtempSync(path.join(require('os').tmpdir(), 'tarvex-cli-'));
    fs.writeFileSync(path.join(dir, 'vars.json'), JSON.stringify({ speed: '10', mode: 'auto' }));
    daemon = await startDaemon(['--vars', path.join(dir, 'vars.json')]);
  });
  after(async () => daemon.stop());

  it('reads and writes variables, as text and as JSON', () => {
    assert.deepEqual(on('read', 'speed', 'mode'), { code: 0, out: '10\nauto\n', err: '' });
    assert.deepEqual(on('write', 'speed', 'Förder 42'), { code: 0, out: '', err: '' });
    assert.deepEqual(on('read', 'speed', '--json'), { code: 0, out: '{"speed":"Förder 42"}\n', err: '' });
    assert.deepEqual(on('write', 'x', 'y', '--json'), { code: 0, out: '{"x":"y"}\n', err: '' });
  });

  it('exits with the code of what went wrong, and one line on stderr', () => {
    const cases = [
      [['read', 'nobody'], 1, "tarvex: Couldn't read nobody\n"],
      [['write', '', 'v'], 1, "tarvex: Couldn't write v to \n"],
      [['read', 'speed', '--socket', path.join(daemon.dir, 'none.uds')], 3, "tarvex: Couldn't open connection to tarvex\n"],
    ];
    for (const [args, code, err] of cases) {
      const r = args.includes('--socket') ? tarvex(...args) : on(...args);
      assert.equal(r.code, code, args.join(' '));
      assert.equal(r.err, err, args.join(' '));
    }
    const partial = on('read', 'mode', 'nobody', '--json');
    assert.equal(partial.code, 1);
    assert.equal(partial.out, '{"mode":"auto"}\n');
  });

  it('refuses wrong usage with exit code 2 and the usage text', () => {
    for (const args of [[], ['frobnicate'], ['read'], ['write', 'only-a-name'], ['write', 'a', 'b', 'c'],
      ['read', 'x', '--bogus'], ['watch', 'x', '--interval', 'soon'], ['read', 'x', '--socket']]) {
      const r = tarvex(...args);
      assert.equal(r.code, 2, args.join(' '));
      assert.match(r.err, /^tarvex: .+\nUsage:/, args.join(' '));
      assert.equal(r.out, '');
    }
    const help = tarvex('--help');
    assert.equal(help.code, 0);
    assert.match(help.out, /tarvex watch NAME/);
    assert.equal(tarvex('--version').out.trim(), require('../../package.json').version);
  });

  it('watches for changes and rides out a restart of the daemon', async () => {
    on('write', 'speed', '10');
    const child = spawn(node, [...nodeArgs, cli, 'watch', 'speed', '--interval', '20', '--json', '--socket', daemon.socket], { env });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    const lines = () => out.split('\n').filter(Boolean).map((l) => JSON.parse(l));
    const waitFor = async (test, what) => {
      for (let i = 0; i < 1000 && !test(); i++) await new Promise((r) => setTimeout(r, 10));
      assert.ok(test(), `${what}; out: ${out} err: ${err}`);
    };
    try {
      await waitFor(() => lines().length === 1, 'the first value');
      on('write', 'speed', '11');
      await waitFor(() => lines().length === 2, 'the change');
      on('write', 'speed', '11'); // not a change
      await daemon.stop('SIGKILL');
      await waitFor(() => err.includes('Lost connection to tarvex'), 'the loss');
      daemon = new Daemon(daemon.socket, []);
      await daemon.start();
      on('write', 'speed', '12');
      await waitFor(() => lines().length === 3, 'the value after the restart');
      assert.deepEqual(lines().map((l) => [l.name, l.value]), [['speed', '10'], ['speed', '11'], ['speed', '12']]);
      assert.ok(lines().every((l) => !Number.isNaN(Date.parse(l.time))));
      assert.equal(err.split('Lost connection to tarvex').length - 1, 1, err); // reported once
      assert.match(err, /connected again/);
    } finally {
      child.kill('SIGINT');
    }
    const code = await new Promise((resolve) => child.once('exit', resolve));
    assert.equal(code, 0);
  });
});
