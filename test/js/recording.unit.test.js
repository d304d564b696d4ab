'use strict';
// The recording format: what the writer leaves is what the reader takes, and
// a file that is not a recording is refused with its line and reason, within
// the reader's bounds, whatever it holds.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { RecordingWriter, readRecording, header, change, failure } = require('../../lib/recording');

const HEADER = header({ socket: '/tmp/s.uds', names: ['speed', 'mode'], interval: 100, version: '0.1.0', started: new Date(0) });
const headerLine = JSON.stringify(HEADER);

describe('recordings', () => {
  let dir;
  let n = 0;
  const fresh = () => path.join(dir, `r${n++}.jsonl`);
  const fileOf = (text) => {
    const file = fresh();
    fs.writeFileSync(file, text);
    return file;
  };
  before(() => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-recording-'));
  });
  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  it('reads back what the writer wrote, values and failures, with their lines', () => {
    const file = fresh();
    const writer = new RecordingWriter({ file, header: HEADER });
    assert.equal(writer.write(change(0, 'speed', '10')), true);
    assert.equal(writer.write(failure(5, 'mode', -2)), true);
    assert.equal(writer.write(change(7.5, 'mode', 'é "quoted"\n')), true);
    writer.close();
    const { header: h, entries } = readRecording(file);
    assert.deepEqual(h, HEADER);
    assert.deepEqual(entries, [
      { t: 0, name: 'speed', value: '10', line: 2 },
      { t: 5, name: 'mode', status: -2, line: 3 },
      { t: 7.5, name: 'mode', value: 'é "quoted"\n', line: 4 },
    ]);
  });

  it('never passes maxBytes, and what it holds is whole lines', () => {
    const file = fresh();
    const maxBytes = headerLine.length + 1 + 3 * 40;
    const writer = new RecordingWriter({ file, header: HEADER, maxBytes });
    let written = 0;
    while (writer.write(change(written, 'speed', String(written)))) written++;
    writer.close();
    const size = fs.statSync(file).size;
    assert.ok(size <= maxBytes, `${size} bytes, over ${maxBytes}`);
    assert.equal(size, writer.bytes);
    assert.equal(readRecording(file).entries.length, written);
    assert.ok(written > 0);
    assert.throws(() => new RecordingWriter({ file: fresh(), header: HEADER, maxBytes: 10 }), /header alone/);
  });

  it('does not overwrite a file that exists', () => {
    const file = fileOf('keep me\n');
    assert.throws(() => new RecordingWriter({ file, header: HEADER }), { code: 'EEXIST' });
    assert.equal(fs.readFileSync(file, 'utf8'), 'keep me\n');
  });

  const entry = (object) => `${headerLine}\n${JSON.stringify(object)}\n`;
  const refused = [
    ['an empty file', '', 0, /empty: a recording starts with its header/],
    ['no header', `${JSON.stringify({ t: 0, name: 'speed', value: '1' })}\n`, 1, /format must be "tarvex-recording"/],
    ['another version', `${JSON.stringify({ ...HEADER, version: 2 })}\n`, 1, /version 2 is not one/],
    ['a header that is a list', '[1,2]\n', 1, /header, a JSON object/],
    ['names twice', `${JSON.stringify({ ...HEADER, names: ['a', 'a'] })}\n`, 1, /names a variable twice/],
    ['a name with NUL in the header', `${JSON.stringify({ ...HEADER, names: ['a\0b'] })}\n`, 1, /without NUL/],
    ['not JSON', `${headerLine}\n{"t":0,\n`, 2, /not JSON/],
    ['a line cut short', `${headerLine}\n{"t":0,"name":"speed","value":"1"}`, 2, /cut short/],
    ['an empty line', `${headerLine}\n\n`, 2, /an empty line/],
    ['time going back', `${headerLine}\n${JSON.stringify(change(5, 'speed', '1'))}\n${JSON.stringify(change(4, 'speed', '2'))}\n`, 3, /back in time \(4 after 5\)/],
    ['a negative time', entry({ t: -1, name: 'speed', value: '1' }), 2, /t must be a number of ms from 0/],
    ['a name not in the header', entry(change(0, 'other', '1')), 2, /"other" is not among the header's names/],
    ['a number for a value', entry({ t: 0, name: 'speed', value: 1 }), 2, /value must be a string/],
    ['value and status', entry({ t: 0, name: 'speed', value: '1', status: -2 }), 2, /a value or a status, not both/],
    ['neither', entry({ t: 0, name: 'speed' }), 2, /needs a value or a status/],
    ['status 0', entry(failure(0, 'speed', 0)), 2, /status must be a whole number other than 0/],
    ['a status past 32 bits', entry(failure(0, 'speed', 2 ** 31)), 2, /within 32 bits/],
    ['an unknown field', entry({ ...change(0, 'speed', '1'), extra: true }), 2, /unknown field "extra"/],
    ['a __proto__ field', `${headerLine}\n{"t":0,"name":"speed","value":"1","__proto__":{"polluted":1}}\n`, 2, /unknown field "__proto__"/],
    ['not UTF-8', Buffer.concat([Buffer.from(`${headerLine}\n{"t":0,"name":"speed","value":"`), Buffer.from([0xff, 0xfe]), Buffer.from('"}\n')]), 2, /not UTF-8/],
    ['deep nesting', `${headerLine}\n${'['.repeat(200000)}\n`, 2, /not JSON/],
  ];
  for (const [what, text, line, reason] of refused) {
    it(`refuses ${what}, naming line ${line}`, () => {
      const file = fileOf(text);
      assert.throws(() => readRecording(file), (error) => {
        assert.equal(error.code, 'ERR_TARVEX_RECORDING');
        assert.equal(error.line, line);
        assert.match(error.message, reason);
        assert.ok(error.message.startsWith(line ? `${file} line ${line}: ` : `${file}: `), error.message);
        return true;
      });
    });
  }

  it('takes any damage to a recording as a RecordingError, never another failure', () => {
    const good = Buffer.from(`${headerLine}\n${[change(0, 'speed', '1'), failure(5, 'mode', -2), change(9, 'mode', 'é')].map((e) => `${JSON.stringify(e)}\n`).join('')}`);
    // A fixed seed: the same damage on every run.
    let seed = 42;
    const random = (n) => ((seed = (seed * 1103515245 + 12345) % 2147483648) % n);
    for (let round = 0; round < 500; round++) {
      const bytes = Buffer.from(good);
      for (let k = 1 + random(4); k > 0; k--) bytes[random(bytes.length)] = random(256);
      const file = fileOf(bytes.subarray(0, random(3) === 0 ? random(bytes.length) : bytes.length));
      try {
        readRecording(file);
      } catch (error) {
        assert.equal(error.code, 'ERR_TARVEX_RECORDING', `round ${round}: ${error.stack}`);
      }
      fs.unlinkSync(file);
    }
  });

  it('holds its bounds on a long line and a large file, without reading them whole', () => {
    const long = fileOf(`${headerLine}\n${'x'.repeat(4096)}`);
    assert.throws(() => readRecording(long, { maxLineBytes: 1000 }), { line: 2, message: /longer than 1000 bytes/ });
    const endless = fileOf(`${headerLine}\n${`${JSON.stringify(change(0, 'speed', '1'))}\n`.repeat(5000)}`);
    assert.throws(() => readRecording(endless, { maxBytes: 64 * 1024 }), { message: /longer than 65536 bytes/ });
    assert.equal(readRecording(endless).entries.length, 5000);
  });
});
