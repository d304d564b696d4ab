'use strict';
// Recordings of what a driver's variables did (docs/recording.md).
const format = require('./format');
const { RecordingWriter } = require('./writer');
const { readRecording } = require('./reader');
const { RecordingError } = require('./errors');

module.exports = { ...format, RecordingWriter, readRecording, RecordingError };
