'use strict';
// What the nodes show when tarvex cannot be loaded: the problem and its fix,
// each in one line, from what the loader (or Node) threw.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { loadProblem } = require('../nodes/lib/load');
const { loaderError } = require('./fixtures');

describe('loadProblem()', () => {
  const cases = [
    { title: "the loader's own error", error: () => loaderError(),
      problem: /^TARVEX_IPC_LIBRARY=\S+libDUVA_IPC_NS_API\.so, which does not exist$/,
      fix: /^set TARVEX_IPC_LIBRARY to the full path of the driver's libDUVA_IPC_NS_API\.so for x86-64$/, code: 'TARVEX_LIBRARY_NOT_LOADED' },
    { title: 'a fix given on the line after "to fix it, one of:"',
      error: () => Object.assign(new Error('tarvex: cannot load it\n  to fix it, one of:\n    ln -s a b\n    do c'), { code: 'TARVEX_LIBRARY_NOT_LOADED' }),
      problem: /^cannot load it$/, fix: /^ln -s a b$/ },
    { title: 'a structured cause with a fix wins',
      error: () => Object.assign(new Error('tarvex: cannot load it\n  to fix it: this', { cause: { path: '/x', reason: 'gone', fix: 'that' } }), { code: 'X' }),
      problem: /^cannot load it$/, fix: /^that$/, code: 'X' },
    { title: 'tarvex not installed beside the nodes',
      error: () => Object.assign(new Error("Cannot find module 'tarvex'\nRequire stack:\n- /x.js"), { code: 'MODULE_NOT_FOUND' }),
      problem: /^the tarvex package is not installed$/, fix: /^npm install tarvex/, code: 'TARVEX_NOT_INSTALLED' },
    { title: 'an error without a fix', error: () => new Error('something else'),
      problem: /^something else$/, fix: /^run npx tarvex doctor$/, code: 'TARVEX_LOAD_FAILED' },
  ];
  for (const c of cases) {
    it(c.title, () => {
      const found = loadProblem(c.error());
      assert.match(found.problem, c.problem);
      assert.match(found.fix, c.fix);
      assert.ok(!found.problem.includes('\n') && !found.fix.includes('\n'));
      if (c.code) assert.equal(found.code, c.code);
    });
  }
});

// Node-RED loads the nodes whether or not the tarvex package is beside them:
// a copy of nodes/ where no tarvex can be found registers its four types,
// and the driver exports no setting to the editor.
describe('the nodes without the tarvex package', () => {
  it('register their four types and load neither tarvex nor its constants', () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-nr-alone-'));
    try {
      fs.cpSync(path.join(__dirname, '..', 'nodes'), path.join(dir, 'nodes'), { recursive: true });
      const script = `
        const registered = {};
        const RED = { nodes: { registerType: (type, ctor, opts) => (registered[type] = opts || {}) }, events: { on() {} }, _: (k) => k };
        for (const type of ['driver', 'read', 'write', 'watch']) require('./nodes/tarvex-' + type + '.js')(RED);
        const settings = registered['tarvex-driver'].settings;
        const values = Object.fromEntries(Object.entries(settings).map(([name, s]) => [name, s.value === undefined ? 'absent' : s.value]));
        let found = 'found';
        try { require.resolve('tarvex/constants', { paths: ['./nodes/lib'] }); } catch { found = 'missing'; }
        process.stdout.write(JSON.stringify({ types: Object.keys(registered), values, found }));`;
      const env = { ...process.env };
      delete env.NODE_PATH;
      const out = JSON.parse(execFileSync(process.execPath, ['-e', script], { cwd: dir, env, encoding: 'utf8' }));
      assert.equal(out.found, 'missing', 'the copy must not reach a tarvex package');
      assert.deepEqual(out.types, ['tarvex-driver', 'tarvex-read', 'tarvex-write', 'tarvex-watch']);
      assert.ok(Object.keys(out.values).length > 0);
      assert.deepEqual(Object.values(out.values).filter((v) => v !== 'absent'), []);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
