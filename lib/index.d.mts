import * as tarvex from './index.js';

export * from './index.js';
export default tarvex;
