'use strict';
// tarvex doctor: the checks of ../doctor.js, a line each (or one JSON object),
// exiting with the code of the first that fails. It loads the addon as one
// of its checks, so a library that cannot be loaded is a finding, not a failure.
const { GLOBAL_OPTIONS } = require('../global_options');

const LABEL = { ok: 'ok', fail: 'FAIL', info: '', skip: '-' };

function printText(result, line) {
  for (const c of result.checks) {
    line(`${c.name.padEnd(12)}${LABEL[c.status].padEnd(6)}${c.summary}`);
    if (c.why) line(`${''.padEnd(18)}why: ${c.why}`);
    for (const t of c.tried ?? []) line(`${''.padEnd(18)}${t}`);
    if (c.fix) line(`${''.padEnd(18)}fix: ${c.fix}`);
    if (c.see) line(`${''.padEnd(18)}see ${c.see}`);
  }
  line(result.ok ? 'all is well' : `not well: ${result.checks.filter((c) => c.status === 'fail').map((c) => c.name).join(', ')}`);
}

module.exports = {
  name: 'doctor',
  usage: { synopsis: 'tarvex doctor', summary: 'check the platform, the addon, the library, the socket and the driver' },
  arity: { min: 0, max: 0, shape: 'no names' },
  options: GLOBAL_OPTIONS,
  async run(options, { stopper, output }) {
    // Required here, not at the top: the checks pull in the whole loader,
    // which the other commands' start need not pay for.
    const { runChecks } = require('../doctor');
    // A driver that does not answer leaves a call stuck: the process exits at the end.
    const result = await runChecks(options, () => stopper.abort());
    for (const c of result.checks) delete c.exitCode;
    if (options.json) output.line(JSON.stringify(result));
    else printText(result, output.line);
    return result.exitCode;
  },
};
