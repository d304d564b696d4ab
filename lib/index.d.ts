/**
 * One connection to the tarvex driver's named string variables.
 *
 * Every string travels as UTF-8. A name, a value or a path that holds a NUL
 * character is refused with "Wrong Arguments passed" and nothing is sent.
 * Without a usable connection, read and write report that first, whatever
 * they are passed.
 */
export declare class TarvexInterface {
  /** Makes an object without a connection; arguments are ignored. */
  constructor();
  /**
   * Opens a connection on the default socket "/tmp/IPC_NS_Socket.uds". Does
   * nothing while connected. Throws "Couldn't open connection to tarvex".
   */
  start(): void;
  /**
   * Opens a connection on the socket at `path`. Does nothing while connected,
   * whatever it is passed. Throws "Couldn't open connection to tarvex", or
   * "Wrong Arguments passed" (a path with a NUL in it, or `undefined`).
   */
  start(path: string): void;
  /** Closes the connection, if any. */
  stop(): void;
  /** Whether the connection is usable: false before start, after stop, and once it was lost. */
  isConnected(): boolean;
  /**
   * Reads a variable; at most 49 bytes of UTF-8 come back. Throws "Couldn't read NAME",
   * "Lost connection to tarvex", "Tried to read but tarvex driver isn't connected",
   * or "Wrong Arguments passed" (a name with a NUL in it).
   */
  read(name: string): string;
  /**
   * Writes a variable. Throws "Couldn't write VALUE to NAME", "Lost connection to tarvex",
   * "Tried to write but tarvex driver isn't connected", or "Wrong Arguments passed"
   * (a name or a value with a NUL in it).
   */
  write(name: string, value: string): void;
}
export * from './client';
