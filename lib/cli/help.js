'use strict';
// `tarvex --help`: each command's usage, as its module declares it, then the
// global options, then what holds for every command.
const path = require('path');
const { GLOBAL_OPTIONS } = require('./global_options');

const DOCS = path.join(__dirname, '..', '..', 'docs');
// Where a command's summary starts: beside a synopsis that leaves room for
// it, else on the next line.
const SUMMARY_COLUMN = 39;
const OPTION_COLUMN = 19;

function usageLines({ synopsis, summary }) {
  const left = `  ${synopsis}`;
  if (left.length < SUMMARY_COLUMN) return `${left.padEnd(SUMMARY_COLUMN)}${summary}\n`;
  return `${left}\n${''.padEnd(SUMMARY_COLUMN)}${summary}\n`;
}

function optionLine([name, option]) {
  const flag = `${option.short === undefined ? '' : `-${option.short}, `}--${name}${option.arg === undefined ? '' : ` ${option.arg}`}`;
  return `${`  ${flag}`.padEnd(OPTION_COLUMN)}${option.help}\n`;
}

const NOTES = `A name or value that starts with "-" goes after "--" (tarvex write -- -x -y);
one that looks like a negative number needs no "--" (tarvex write temp -5).

Exit codes: 0 success, 1 the driver refused a request, 2 usage error, 3 no connection,
4 the addon or its library cannot be loaded, 5 the driver did not answer within --timeout.

Manual: ${path.join(DOCS, 'cli.md')}; when it does not work: ${path.join(DOCS, 'device.md')}
`;

function helpText(commands) {
  const usage = commands.map((command) => usageLines(command.usage)).join('');
  const options = Object.entries(GLOBAL_OPTIONS).map(optionLine).join('');
  return `Usage:\n${usage}\nOptions:\n${options}\n${NOTES}`;
}

module.exports = { helpText };
