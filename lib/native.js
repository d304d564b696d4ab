'use strict';
// Loads tarvex.node: the one named by TARVEX_ADDON, else a local build, else
// the prebuilt one for this platform and architecture.
const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..');
const platform = `${process.platform}-${process.arch}`;

function addonPath() {
  if (process.env.TARVEX_ADDON) return path.resolve(process.env.TARVEX_ADDON);
  const candidates = [
    path.join(root, 'build', 'tarvex.node'),
    path.join(root, 'prebuilds', platform, 'tarvex.node'),
  ];
  const found = candidates.find((file) => fs.existsSync(file));
  if (!found) {
    throw new Error(
      `tarvex: no tarvex.node for ${platform}; build it from the package's source with ` +
        '"npm run build" (Debian 12: cmake, g++, libgtest-dev, nlohmann-json3-dev)',
    );
  }
  return found;
}

module.exports = require(addonPath());
