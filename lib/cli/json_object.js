'use strict';
// A --json line: names and values stay in the order given, and any name is a
// key, even "__proto__".
const jsonObject = (entries) => `{${entries.map(([k, v]) => `${JSON.stringify(k)}:${JSON.stringify(v)}`).join(',')}}`;

module.exports = { jsonObject };
