// ESM entry point: the CommonJS module's own objects, so that import and
// require hand out the same classes.
import tarvex from './index.js';

export const { TarvexInterface, TarvexClient, errorCodes } = tarvex;
export default tarvex;
