'use strict';
// The nodes' words, from their message catalogs (locales/en-US/NODE.json).
// A key names its catalog first: 'tarvex-write.error.failed' is in
// tarvex-write.json, whose Node-RED namespace is this package's
// "node-red-contrib-tarvex/tarvex-write". Words every node shows (the status
// texts, the driver's errors) live once, in tarvex-driver.json.
//
// Node-RED gives back the bare key when it has no catalog for it (a runtime
// without our locales folder, the test helper): the English catalog stands
// in, so a user never sees a key.
const path = require('path');

const MODULE = 'node-red-contrib-tarvex';
const english = new Map();

function englishText(key) {
  const catalog = key.split('.')[0];
  if (!english.has(catalog)) {
    let words = {};
    try {
      words = require(path.join(__dirname, '..', 'locales', 'en-US', `${catalog}.json`));
    } catch {
      // no catalog: the key itself is shown
    }
    english.set(catalog, words);
  }
  const found = key.split('.').reduce((at, part) => (at && typeof at === 'object' ? at[part] : undefined), english.get(catalog));
  return typeof found === 'string' ? found : undefined;
}

// Node-RED's i18n marks a value as __name__.
const fill = (text, values) => text.replace(/__(\w+)__/g, (all, name) => (name in values ? String(values[name]) : all));

// t(key, values) for one node's RED.
function texts(RED) {
  return (key, values = {}) => {
    const full = `${MODULE}/${key.split('.')[0]}:${key}`;
    let text;
    try {
      text = RED && typeof RED._ === 'function' ? RED._(full, values) : undefined;
    } catch {
      text = undefined;
    }
    if (typeof text === 'string' && text !== full && text !== key) return text;
    const own = englishText(key);
    return own === undefined ? key : fill(own, values);
  };
}

module.exports = { texts };
