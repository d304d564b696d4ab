'use strict';
// What the JavaScript binding itself costs per call, without any I/O: the
// addon beside the scripted fake library (test/fake_ipc), which answers from
// memory. An upper bound, since the fake does some work of its own.
//   node bench/js_binding_cost.js N
const fs = require('fs');
const os = require('os');
const path = require('path');

const build = path.resolve(__dirname, '..', process.env.TARVEX_BUILD_DIR || 'build');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-binding-'));
fs.copyFileSync(path.join(build, 'tarvex.node'), path.join(dir, 'tarvex.node'));
fs.copyFileSync(path.join(build, 'fake', 'libDUVA_IPC_NS_API.so'), path.join(dir, 'libDUVA_IPC_NS_API.so'));
delete process.env.FAKE_IPC_LOG;
const { TarvexInterface } = require(path.join(dir, 'tarvex.node'));
fs.rmSync(dir, { recursive: true, force: true });

const n = Number(process.argv[2]);
const t = new TarvexInterface();
t.start('/fake');
t.write('bench.speed', '1234567890');
function perCall(call) {
  for (let i = 0; i < n / 10; i++) call();
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < n; i++) call();
  return Number(process.hrtime.bigint() - t0) / n;
}
const read = perCall(() => t.read('bench.speed'));
const write = perCall(() => t.write('bench.speed', '1234567890'));
console.log(JSON.stringify({ n, read_ns: read, write_ns: write }));
