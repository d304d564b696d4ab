'use strict';
// The package's facts, each defined once. Those the C and C++ code share are
// in constants.json, which CMake reads into a header (cmake/Constants.cmake)
// that the library, the daemon and the addon use or are checked against when
// they are built; the rest are the JavaScript side's alone.
const shared = require('./constants.json');

const { statuses } = shared;
const READ_BUFFER_BYTES = shared.readBufferBytes; // what a read can hold, its NUL included
const DEFAULT_SOCKET = shared.defaultSocket;
const SOCKET_PATH_MAX_BYTES = shared.socketPathMaxBytes; // sockaddr_un.sun_path, without its NUL
const READ_VALUE_MAX_BYTES = READ_BUFFER_BYTES - 1;
const NAME_MAX_BYTES = shared.nameMaxBytes;
const VALUE_MAX_BYTES = shared.valueMaxBytes;
const STATUS = Object.freeze({ ...statuses });
// What `tarvex` says after the addon's message, for each library status.
const STATUS_WORDS = new Map([
  [statuses.invalidArgument, 'the library refused the call (invalid argument)'],
  [statuses.notFound, 'no such variable'],
  [statuses.invalidName, 'the driver refuses the name (empty, or holding a NUL byte)'],
  [statuses.nameTooLong, `name too long (over ${shared.nameMaxBytes} bytes)`],
  [statuses.valueTooLong, `value too long (over ${shared.valueMaxBytes} bytes)`],
  [statuses.invalidValue, 'the driver refuses the value (it holds a NUL byte)'],
  [statuses.bufferTooSmall, `the value is longer than a read can return (${READ_BUFFER_BYTES - 1} bytes)`],
  [statuses.storeFull, 'store full: the driver refuses a new name'],
  [statuses.versionMismatch, 'the driver speaks another protocol version'],
]);
// The command line's exit codes (docs/cli.md).
const EXIT = Object.freeze({ ok: 0, driver: 1, usage: 2, connection: 3, load: 4, timeout: 5 });
// How long a command waits for a client's stop before it ends anyway.
const STOP_GRACE_MS = 200;
// The longest delay a Node.js timer takes (2^31 - 1 ms).
const MAX_TIMER_MS = 2147483647;

// Named one by one, so that an ES module's import sees each of them.
module.exports = {
  DEFAULT_SOCKET,
  SOCKET_PATH_MAX_BYTES,
  READ_BUFFER_BYTES,
  READ_VALUE_MAX_BYTES,
  NAME_MAX_BYTES,
  VALUE_MAX_BYTES,
  STATUS,
  STATUS_WORDS,
  EXIT,
  STOP_GRACE_MS,
  MAX_TIMER_MS,
};
Object.freeze(module.exports);
