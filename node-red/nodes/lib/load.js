'use strict';
// tarvex is loaded by the driver node when a flow starts, not when Node-RED
// loads this package: on a device whose driver library is missing (or is
// being replaced), the four node types still register and every other flow
// runs. A failed require() leaves nothing in Node's cache, so the next try,
// at the next deploy, loads afresh.

// What a failed load says, in the loader's own words (those `tarvex doctor`
// prints): its first line is the problem, the line after "to fix it" the
// fix. A structured cause with a `fix`, where there is one, wins.
function loadProblem(error) {
  if (error && error.code === 'MODULE_NOT_FOUND' && /'tarvex'/.test(String(error.message).split('\n')[0])) {
    return { problem: 'the tarvex package is not installed', fix: "npm install tarvex in Node-RED's user folder, then deploy again",
      code: 'TARVEX_NOT_INSTALLED', detail: String(error.message) };
  }
  const lines = String((error && error.message) || error).split('\n');
  // "TARVEX_IPC_LIBRARY=X names X, which ..." says X once: a status is one line.
  const problem = lines[0].replace(/^tarvex: /, '').replace(/^(\w+=(\S+)) names \2, which /, '$1, which ').trim();
  let fix = error && error.cause && typeof error.cause.fix === 'string' ? error.cause.fix : undefined;
  const at = lines.findIndex((line) => /^\s*to fix it/.test(line));
  if (!fix && at >= 0) {
    const first = lines[at].trim().replace(/^to fix it(, one of)?:\s*/, '');
    fix = first || (lines[at + 1] || '').trim();
  }
  if (fix) fix = fix.replace(/[,;]$/, '');
  return { problem, fix: fix || 'run npx tarvex doctor', code: (error && error.code) || 'TARVEX_LOAD_FAILED', detail: lines.join('\n') };
}

const loading = {
  // The one require of tarvex in this package; a seam for the tests.
  requireTarvex: () => require('tarvex'),
  // Its facts: plain JavaScript, which loads no addon. A seam too.
  requireConstants: () => require('tarvex/constants'),
  // { tarvex } or { problem } (see loadProblem).
  load() {
    try {
      return { tarvex: loading.requireTarvex() };
    } catch (error) {
      return { problem: loadProblem(error) };
    }
  },
  // tarvex/constants, or null while the tarvex package is not installed:
  // asked at each use, so that an install is seen at the next deploy.
  constants() {
    try {
      return loading.requireConstants();
    } catch (error) {
      if (error && error.code === 'MODULE_NOT_FOUND' && /'tarvex(\/constants)?'/.test(String(error.message).split('\n')[0])) return null;
      throw error;
    }
  },
};

module.exports = { loading, loadProblem };
