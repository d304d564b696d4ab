'use strict';
// Loaded with --require before the test files: every test and hook that names
// no timeout of its own gets TARVEX_TEST_TIMEOUT_MS (default 120000), so one
// that never ends fails by its name instead of stalling its file and the run.
// Node's --test-timeout cannot do this everywhere the suite runs: Node 18 has
// no such option, 20 and 22 apply it to whole files only, and files run
// directly (the matrix, the emulated runs) ignore it before 24.
const nodeTest = require('node:test');
const vm = require('vm');

const limit = Number(process.env.TARVEX_TEST_TIMEOUT_MS) || 120000;

// Node reports where a test was declared as the place that called test()
// or it(). For that to stay the test file's line, not this file's, the call
// to Node's function is compiled as if it stood at the caller's position.
const callers = new Map();
const CALL = 'return original(...args)';
const CALL_COLUMN = CALL.indexOf('original');

function callerOf(fn) {
  const prepare = Error.prepareStackTrace;
  Error.prepareStackTrace = (_, frames) => frames;
  const holder = {};
  Error.captureStackTrace(holder, fn);
  const frame = Array.isArray(holder.stack) ? holder.stack[0] : undefined;
  Error.prepareStackTrace = prepare;
  return frame && frame.getFileName() ? [frame.getFileName(), frame.getLineNumber(), frame.getColumnNumber()] : null;
}

function callAs(site, original, args) {
  if (!site) return original(...args);
  const key = site.join(':');
  let call = callers.get(key);
  if (!call) {
    const compile = (columnOffset) =>
      vm.compileFunction(CALL, ['original', 'args'], { filename: site[0], lineOffset: site[1] - 1, columnOffset });
    try {
      call = compile(site[2] - 1 - CALL_COLUMN);
    } catch {
      call = compile(0); // Node 18.11 takes no negative offset (nor reports locations)
    }
    callers.set(key, call);
  }
  return call(original, args);
}

function withLimit(options) {
  return options.timeout === undefined ? { ...options, timeout: limit } : options;
}

// test/it([name][, options][, fn]), with the same properties (skip, only, ...).
function boundTest(original) {
  const bound = function (...args) {
    const at = args.findIndex((a) => a !== null && typeof a === 'object');
    if (at >= 0) {
      args[at] = withLimit(args[at]);
    } else {
      const fn = args.findIndex((a) => typeof a === 'function');
      args.splice(fn >= 0 ? fn : args.length, 0, { timeout: limit });
    }
    return callAs(callerOf(bound), original, args);
  };
  for (const key of Object.keys(original)) bound[key] = original[key];
  for (const key of ['skip', 'todo', 'only']) {
    if (typeof original[key] === 'function') bound[key] = boundTest(original[key]);
  }
  return bound;
}

// before/after/beforeEach/afterEach(fn[, options]).
function boundHook(original) {
  const bound = function (fn, options) {
    return callAs(callerOf(bound), original, [fn, withLimit(options ?? {})]);
  };
  return bound;
}

for (const name of ['test', 'it']) {
  if (typeof nodeTest[name] === 'function') nodeTest[name] = boundTest(nodeTest[name]);
}
for (const name of ['before', 'after', 'beforeEach', 'afterEach']) {
  if (typeof nodeTest[name] === 'function') nodeTest[name] = boundHook(nodeTest[name]);
}

// A file the test runner started has a pipe from it as stdin, which ends when
// the runner does, killed or not. The file then stops too (its daemons end
// with it), rather than running on with nobody to report to.
const { isMainThread } = require('worker_threads');
if (isMainThread && process.env.NODE_TEST_CONTEXT && !process.stdin.isTTY) {
  process.stdin.on('end', () => process.exit(1));
  process.stdin.on('error', () => {});
  process.stdin.resume();
  process.stdin.unref();
}
