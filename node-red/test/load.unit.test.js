'use strict';
// What the nodes show when tarvex cannot be loaded: the problem and its fix,
// each in one line, from what the loader (or Node) threw.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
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
