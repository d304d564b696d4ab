/**
 * One connection to the tarvex driver's named string variables.
 *
 * Every string travels as UTF-8. A name, a value or a path that holds a NUL
 * character is refused and nothing is sent. Without a usable connection, read
 * and write report that first, whatever they are passed. Each failure is an
 * Error whose message is one of the list in the manual.
 *
 * @see {@link ../docs/api.md#class-tarvexinterface | docs/api.md: class TarvexInterface}
 * @see {@link ../docs/api.md#messages | docs/api.md: Messages}, every message, exactly
 */
export declare class TarvexInterface {
  /**
   * Makes an object without a connection; arguments are ignored.
   * @see {@link ../docs/api.md#new-tarvexinterface | docs/api.md: new TarvexInterface()}
   */
  constructor();
  /**
   * Opens a connection on the default socket "/tmp/IPC_NS_Socket.uds". Does
   * nothing while connected.
   * @throws Error when the connection cannot be opened.
   * @see {@link ../docs/api.md#interfacestartpath | docs/api.md: interface.start([path])}
   */
  start(): void;
  /**
   * Opens a connection on the socket at `path`. Does nothing while connected,
   * whatever it is passed.
   * @throws Error when the connection cannot be opened, or for a path with a
   * NUL in it, or `undefined`.
   * @see {@link ../docs/api.md#interfacestartpath | docs/api.md: interface.start([path])}
   */
  start(path: string): void;
  /**
   * Closes the connection, if any.
   * @see {@link ../docs/api.md#interfacestop | docs/api.md: interface.stop()}
   */
  stop(): void;
  /**
   * Whether the connection is usable: false before start, after stop, and once it was lost.
   * @see {@link ../docs/api.md#interfaceisconnected | docs/api.md: interface.isConnected()}
   */
  isConnected(): boolean;
  /**
   * Reads a variable; at most 49 bytes of UTF-8 come back.
   * @throws Error when not connected, for a name with a NUL in it, when the
   * driver refuses the read, or when the connection is lost.
   * @see {@link ../docs/api.md#interfacereadname | docs/api.md: interface.read(name)}
   */
  read(name: string): string;
  /**
   * Writes a variable.
   * @throws Error when not connected, for a name or a value with a NUL in it,
   * when the driver refuses the write, or when the connection is lost.
   * @see {@link ../docs/api.md#interfacewritename-value | docs/api.md: interface.write(name, value)}
   */
  write(name: string, value: string): void;
}
export * from './client';
