'use strict';
// replay(controlPath, file, options): a recording (docs/recording.md) played
// into the daemon behind that control socket. The file is read and checked
// first (a RecordingError is thrown at once); the returned Replay runs on.
const { readRecording } = require('../recording');
const { ControlConnection } = require('../control/connection');
const { replaySettings } = require('./options');
const { Replay } = require('./player');

// A recording already read, with settings already checked.
function replayRecording(controlPath, recording, settings) {
  const control = new ControlConnection(controlPath);
  const playing = new Replay(control, recording, settings);
  playing.done.then(() => control.close(), () => control.close());
  return playing;
}

function replay(controlPath, file, options, what = 'replay') {
  const settings = replaySettings(options, what);
  return replayRecording(controlPath, readRecording(file), settings);
}

module.exports = { replay, replayRecording };
