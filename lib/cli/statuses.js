'use strict';
// The library's statuses in words, as the stand-in library numbers them
// (DUVA_IPC_NS_API.h): what `tarvex` says after the addon's message.
const WORDS = new Map([
  [-1, 'the library refused the call (invalid argument)'],
  [-2, 'no such variable'],
  [-3, 'the driver refuses the name (empty, or holding a NUL byte)'],
  [-4, 'name too long (over 255 bytes)'],
  [-5, 'value too long (over 4095 bytes)'],
  [-6, 'the driver refuses the value (it holds a NUL byte)'],
  [-7, 'the value is longer than a read can return (49 bytes)'],
  [-8, 'store full: the driver refuses a new name'],
  [-9, 'the driver speaks another protocol version'],
]);

// "no such variable (status -2)"; for a status it does not know, the number.
function statusWords(status) {
  const words = WORDS.get(status);
  return words ? `${words} (status ${status})` : `status ${status}`;
}

module.exports = { statusWords };
