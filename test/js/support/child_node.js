'use strict';
// Child Node processes for the process-level tests, started without
// blocking so that a file's tests can run side by side. Under emulation each
// start of Node costs seconds: cases that need no process of their own (the
// same environment at start, nothing that can end or poison the process)
// share one child, which runs them one after another and prints each one's
// outcome as a JSON line, so that each case keeps its own test and a case
// that ends the child is named.
const { spawn } = require('child_process');
const paths = require('./paths');
const { scaled } = require('./wait');

// What the dynamic linker and the package's loader read: a child has only
// the ones it is given.
const SETTINGS = ['TARVEX_ADDON', 'TARVEX_IPC_LIBRARY', 'LD_LIBRARY_PATH'];

// Runs Node with `args`; resolves with { status, signal, stdout, stderr }.
// env: added to this process's environment; only: SETTINGS come from env
// alone; limitMs: killed (SIGKILL) after that, so a hang fails the test
// (as a wait, longer under emulation, where a busy machine's starts of Node
// side by side took over 30 s).
function runNode(args, { env = {}, only = false, limitMs = 60000 } = {}) {
  limitMs = scaled(limitMs);
  const childEnv = { ...process.env, ...env };
  if (only) for (const name of SETTINGS) if (!(name in env)) delete childEnv[name];
  const [command, ...prefix] = paths.nodeCommand;
  const child = spawn(command, [...prefix, ...args], { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8').on('data', (d) => (stdout += d));
  child.stderr.setEncoding('utf8').on('data', (d) => (stderr += d));
  let killed = false;
  const timer = setTimeout(() => {
    killed = true;
    child.kill('SIGKILL');
  }, limitMs);
  return new Promise((resolve) => {
    child.once('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, stdout, stderr, killed });
    });
  });
}

// One child for `cases` (JSON values, with `names` for the messages): `run`
// is the source of a function of one case, run in the child, whose value
// (or thrown error) is that case's outcome. outcome(i) resolves with case
// i's value, or rejects with what went wrong. The child starts at the first
// outcome() or start().
function sharedChild(run, cases, names, options = {}) {
  const script = `
    const cases = JSON.parse(process.env.TARVEX_TEST_CASES);
    const run = ${run};
    (async () => {
      for (let i = 0; i < cases.length; i++) {
        let said;
        try { said = { i, value: await run(cases[i]) }; } catch (e) { said = { i, thrown: String((e && e.stack) || e) }; }
        process.stdout.write(JSON.stringify(said) + '\\n');
      }
    })();`;
  let done;
  const start = () => {
    done ??= runNode(['-e', script], { ...options, env: { ...options.env, TARVEX_TEST_CASES: JSON.stringify(cases) } }).then((r) => {
      const said = new Map();
      for (const line of r.stdout.split('\n').filter(Boolean)) {
        try {
          const s = JSON.parse(line);
          said.set(s.i, s);
        } catch {
          // Not ours: the child printed something itself; shown below if a case is missing.
        }
      }
      return { ...r, said };
    });
    return done;
  };
  const outcome = async (i) => {
    const r = await start();
    const s = r.said.get(i);
    if (s && 'value' in s) return s.value;
    if (s) throw new Error(`${names[i]}: threw in the child: ${s.thrown}`);
    const last = Math.max(-1, ...r.said.keys());
    const at = last + 1 < cases.length ? `, during "${names[last + 1]}"` : '';
    throw new Error(`${names[i]}: no outcome; the child ended with status ${r.status}, signal ${r.signal}` +
      `${r.killed ? ' (killed: out of time)' : ''}${at}\nstdout: ${r.stdout.slice(-2000)}\nstderr: ${r.stderr.slice(-2000)}`);
  };
  return { start, outcome };
}

module.exports = { SETTINGS, runNode, sharedChild };
