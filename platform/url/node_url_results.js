// Reads a JSON array of strings and writes, for each, the href that the
// runtime's URL class gives it, or null where it throws.
'use strict';
const fs = require('fs');
const [input, output] = process.argv.slice(2);
const results = JSON.parse(fs.readFileSync(input, 'utf8')).map((s) => {
  try {
    return new URL(s).href;
  } catch {
    return null;
  }
});
fs.writeFileSync(output, JSON.stringify(results));
