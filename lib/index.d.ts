/** One connection to the tarvex driver's named string variables. */
export declare class TarvexInterface {
  /** Makes an object without a connection; arguments are ignored. */
  constructor();
  /**
   * Opens a connection on `path` (default "/tmp/IPC_NS_Socket.uds"). Does
   * nothing while connected. Throws "Couldn't open connection to tarvex" or
   * "Wrong Arguments passed".
   */
  start(path?: string): void;
  /** Closes the connection, if any. */
  stop(): void;
  /** Whether the connection is usable: false before start, after stop, and once it was lost. */
  isConnected(): boolean;
  /** Reads a variable. Throws "Couldn't read NAME", "Lost connection to tarvex", ... */
  read(name: string): string;
  /** Writes a variable. Throws "Couldn't write VALUE to NAME", "Lost connection to tarvex", ... */
  write(name: string, value: string): void;
}
export * from './client';
