'use strict';
// A real Node-RED for the end-to-end tests: its own user folder with the two
// packages linked in, listening on 127.0.0.1 only, on a port of the test's
// choosing; and a client of its admin API and of the editor's comms socket.
const { execFileSync, spawn } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const WebSocket = require('ws');

const PACKAGE = path.resolve(__dirname, '../..');
const ROOT = path.resolve(PACKAGE, '..');
const NODE_RED = process.env.TARVEX_NODE_RED || path.dirname(require.resolve('node-red/package.json'));
// TARVEX_NODE: the command that runs Node-RED's Node, e.g. "qemu-arm /sysroot/usr/bin/node".
const NODE = (process.env.TARVEX_NODE || process.execPath).split(' ').filter(Boolean);
// Only a guard against a hang, each wait ends on an event; longer under emulation.
const BOUND_MS = process.env.TARVEX_NODE ? 180000 : 30000;
const OUTPUT = path.join(ROOT, 'build', 'node-red-e2e');

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function bounded(promise, what) {
  let timer;
  const guard = new Promise((_, reject) => {
    const words = () => (typeof what === 'function' ? what() : what);
    timer = setTimeout(() => reject(new Error(`${words()}: nothing within ${BOUND_MS} ms`)), BOUND_MS);
  });
  return Promise.race([promise, guard]).finally(() => clearTimeout(timer));
}

// Starts Node-RED; resolves once its flows have started. The caller's t.after
// or after() must call stop(), which ends it by its PID. env: more variables
// for Node-RED's process.
async function startNodeRed({ env = {} } = {}) {
  const userDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-nr-user-'));
  const modules = path.join(userDir, 'node_modules');
  fs.mkdirSync(modules);
  fs.writeFileSync(path.join(userDir, 'package.json'), JSON.stringify({ name: 'node-red-project', private: true }));
  const tarballs = (process.env.TARVEX_NODE_RED_TARBALLS || '').split(path.delimiter).filter(Boolean);
  if (tarballs.length > 0) {
    // The two packed tarballs, installed as a user would, with nothing else.
    execFileSync('npm', ['install', '--offline', '--no-audit', '--no-fund', '--loglevel=error', ...tarballs],
      { cwd: userDir, stdio: ['ignore', 'ignore', 'inherit'], timeout: BOUND_MS });
  } else {
    // As `npm install tarvex node-red-contrib-tarvex` would, as links to this checkout.
    fs.symlinkSync(ROOT, path.join(modules, 'tarvex'));
    fs.symlinkSync(PACKAGE, path.join(modules, 'node-red-contrib-tarvex'));
  }
  const port = await freePort();
  const settings = path.join(userDir, 'settings.js');
  fs.writeFileSync(settings, `module.exports = ${JSON.stringify({
    uiHost: '127.0.0.1',
    uiPort: port,
    flowFile: 'flows.json',
    credentialSecret: false,
    telemetry: { enabled: false },
    diagnostics: { enabled: false, ui: false },
    externalModules: { palette: { allowInstall: false } },
    editorTheme: { tours: false, palette: { catalogues: [] } },
    logging: { console: { level: 'info', metrics: false, audit: false } },
  })};\n`);

  const child = spawn(NODE[0], [...NODE.slice(1), path.join(NODE_RED, 'red.js'), '--userDir', userDir, '--settings', settings],
    { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, NODE_RED_ENABLE_PROJECTS: 'false', ...env } });
  let log = '';
  // Should the test process end without its after hooks (a runner's SIGTERM,
  // say), Node-RED must not outlive it.
  const killNow = () => {
    child.kill('SIGKILL');
    fs.rmSync(userDir, { recursive: true, force: true });
  };
  const onSignal = (signal) => {
    killNow();
    process.kill(process.pid, signal);
  };
  process.once('exit', killNow);
  process.once('SIGTERM', onSignal);
  process.once('SIGINT', onSignal);
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => {
    process.off('exit', killNow);
    process.off('SIGTERM', onSignal);
    process.off('SIGINT', onSignal);
    resolve({ code, signal });
  }));
  const started = new Promise((resolve, reject) => {
    const onData = (chunk) => {
      log += chunk;
      if (/Started flows/.test(log)) resolve();
    };
    child.stdout.setEncoding('utf8').on('data', onData);
    child.stderr.setEncoding('utf8').on('data', onData);
    exited.then(({ code, signal }) => reject(new Error(`Node-RED exited (${code ?? signal}):\n${log}`)));
  });
  const red = {
    url: `http://127.0.0.1:${port}`,
    port,
    userDir,
    get log() {
      return log;
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
        await exited;
        clearTimeout(timer);
      }
      fs.rmSync(userDir, { recursive: true, force: true });
    },
  };
  try {
    await bounded(started, 'Node-RED start');
  } catch (error) {
    await red.stop();
    throw error;
  }
  return red;
}

async function api(red, method, route, body, headers = {}) {
  const response = await bounded(fetch(red.url + route, {
    method,
    headers: { 'content-type': 'application/json', ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
  }), `${method} ${route}`);
  const text = await response.text();
  if (!response.ok) throw new Error(`${method} ${route}: ${response.status} ${text}`);
  return /json/.test(response.headers.get('content-type') || '') ? JSON.parse(text) : text;
}

const exampleNodes = (name) => JSON.parse(fs.readFileSync(path.join(PACKAGE, 'examples', `${name}.json`), 'utf8'));

// Example flows, each on a tab of its own, their driver on the simulator's
// socket. Configuration nodes they share are deployed once, as the editor's
// import keeps one of each id.
function exampleFlow(names, socket) {
  const flow = [];
  const config = new Map();
  for (const name of [].concat(names)) {
    const tab = { id: `tab-${name}`, type: 'tab', label: name };
    flow.push(tab);
    for (const n of exampleNodes(name)) {
      if (n.type === 'tarvex-driver') config.set(n.id, { ...n, socket });
      else flow.push({ ...n, z: tab.id });
    }
  }
  return [...flow, ...config.values()];
}

async function deploy(red, flow) {
  await api(red, 'POST', '/flows', flow, { 'Node-RED-Deployment-Type': 'full' });
}

// The debug node's encoding of what JSON has no word for.
const decode = (key, value) => (value && value.__enc__ && value.type === 'undefined' ? undefined : value);

// The editor's comms socket: debug messages and node status, as the editor sees them.
async function comms(red) {
  const ws = new WebSocket(`ws://127.0.0.1:${red.port}/comms`);
  await bounded(new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  }), 'comms socket');
  const seen = [];
  const waiting = [];
  ws.on('message', (data) => {
    let batch = JSON.parse(String(data));
    if (!Array.isArray(batch)) batch = [batch];
    for (const event of batch) {
      seen.push(event);
      for (const w of [...waiting]) {
        if (!w.pred(event)) continue;
        waiting.splice(waiting.indexOf(w), 1);
        w.resolve(event);
      }
    }
  });
  ws.send(JSON.stringify({ subscribe: 'debug' }));
  ws.send(JSON.stringify({ subscribe: 'status/#' }));
  const next = (pred, what) => {
    const found = seen.find(pred);
    if (found) return Promise.resolve(found);
    const promise = new Promise((resolve) => waiting.push({ pred, resolve }));
    return bounded(promise, () => `${what}; seen ${JSON.stringify(seen).slice(-3000)}`);
  };
  return {
    seen,
    // The next debug message from the debug node called `name` that pred accepts.
    debug: async (name, pred = () => true) => {
      const event = await next((e) => e.topic === 'debug' && e.data.name === name && pred(JSON.parse(e.data.msg, decode)),
        `debug "${name}"`);
      return JSON.parse(event.data.msg, decode);
    },
    next,
    status: (id, text) => next((e) => e.topic === `status/${id}` && e.data.text === text, `status "${text}" of ${id}`),
    close: () => ws.close(),
  };
}

module.exports = { startNodeRed, api, deploy, exampleFlow, exampleNodes, comms, bounded, OUTPUT, BOUND_MS, ROOT, PACKAGE };
