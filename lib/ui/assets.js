'use strict';
// The page's files, read once at start: the page itself from page/, uPlot's
// from its npm package. Nothing is fetched from anywhere else, at run time or
// ever.
const fs = require('fs');
const path = require('path');

const PAGE = path.join(__dirname, 'page');
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };

function loadAssets() {
  const files = {
    '/': path.join(PAGE, 'index.html'),
    '/app.js': path.join(PAGE, 'app.js'),
    '/chart.js': path.join(PAGE, 'chart.js'),
    '/style.css': path.join(PAGE, 'style.css'),
    '/uplot.js': require.resolve('uplot/dist/uPlot.iife.min.js'),
    '/uplot.css': require.resolve('uplot/dist/uPlot.min.css'),
  };
  const assets = new Map();
  for (const [route, file] of Object.entries(files)) {
    assets.set(route, { type: TYPES[path.extname(file)], body: fs.readFileSync(file, 'utf8') });
  }
  return assets;
}

module.exports = { loadAssets };
