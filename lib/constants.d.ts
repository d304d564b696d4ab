// The package's constants (lib/constants.js).
export declare const DEFAULT_SOCKET: string;
export declare const SOCKET_PATH_MAX_BYTES: number;
export declare const READ_BUFFER_BYTES: number;
export declare const READ_VALUE_MAX_BYTES: number;
export declare const NAME_MAX_BYTES: number;
export declare const VALUE_MAX_BYTES: number;
export declare const STATUS: Readonly<{
  ok: 0;
  invalidArgument: -1;
  notFound: -2;
  invalidName: -3;
  nameTooLong: -4;
  valueTooLong: -5;
  invalidValue: -6;
  bufferTooSmall: -7;
  storeFull: -8;
  versionMismatch: -9;
  lostConnection: -2147483648;
}>;
export declare const STATUS_WORDS: ReadonlyMap<number, string>;
export declare const EXIT: Readonly<{ ok: 0; driver: 1; usage: 2; connection: 3; load: 4; timeout: 5 }>;
export declare const STOP_GRACE_MS: number;
export declare const MAX_TIMER_MS: number;
