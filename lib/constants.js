'use strict';
// The package's facts, each defined once. Those the C and C++ code share are
// in constants.json, which CMake reads into a header (cmake/Constants.cmake)
// that the library, the daemon and the addon use or are checked against when
// they are built; the rest are the JavaScript side's alone.
const shared = require('./constants.json');

const { statuses } = shared;
const READ_BUFFER_BYTES = shared.readBufferBytes; // what a read can hold, its NUL included

module.exports = Object.freeze({
  DEFAULT_SOCKET: shared.defaultSocket,
  SOCKET_PATH_MAX_BYTES: shared.socketPathMaxBytes, // sockaddr_un.sun_path, without its NUL
  READ_BUFFER_BYTES,
  READ_VALUE_MAX_BYTES: READ_BUFFER_BYTES - 1,
  NAME_MAX_BYTES: shared.nameMaxBytes,
  VALUE_MAX_BYTES: shared.valueMaxBytes,
  STATUS: Object.freeze({ ...statuses }),
  // What `tarvex` says after the addon's message, for each library status.
  STATUS_WORDS: new Map([
    [statuses.invalidArgument, 'the library refused the call (invalid argument)'],
    [statuses.notFound, 'no such variable'],
    [statuses.invalidName, 'the driver refuses the name (empty, or holding a NUL byte)'],
    [statuses.nameTooLong, `name too long (over ${shared.nameMaxBytes} bytes)`],
    [statuses.valueTooLong, `value too long (over ${shared.valueMaxBytes} bytes)`],
    [statuses.invalidValue, 'the driver refuses the value (it holds a NUL byte)'],
    [statuses.bufferTooSmall, `the value is longer than a read can return (${READ_BUFFER_BYTES - 1} bytes)`],
    [statuses.storeFull, 'store full: the driver refuses a new name'],
    [statuses.versionMismatch, 'the driver speaks another protocol version'],
  ]),
  // The command line's exit codes (docs/cli.md).
  EXIT: Object.freeze({ ok: 0, driver: 1, usage: 2, connection: 3, load: 4, timeout: 5 }),
  // How long a command waits for a client's stop before it ends anyway.
  STOP_GRACE_MS: 200,
  // The longest delay a Node.js timer takes (2^31 - 1 ms).
  MAX_TIMER_MS: 2147483647,
});
