'use strict';
// The history the page holds, as a recording (docs/recording.md), so that
// what was seen replays into the simulator.
const { header, change, failure } = require('../recording/format');
const { lineOf } = require('../recording/writer');

function exportRecording(snapshot, { socket, interval, version }) {
  const entries = [];
  for (const { name, history } of snapshot) for (const item of history) entries.push({ name, ...item });
  entries.sort((a, b) => a.t - b.t);
  const started = entries.length > 0 ? entries[0].t : Date.now();
  const lines = [lineOf(header({ socket, names: snapshot.map((v) => v.name), interval, version, started: new Date(started) }))];
  for (const e of entries) lines.push(lineOf(e.status !== undefined ? failure(e.t - started, e.name, e.status) : change(e.t - started, e.name, e.value)));
  return Buffer.concat(lines);
}

module.exports = { exportRecording };
