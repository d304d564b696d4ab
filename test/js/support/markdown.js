'use strict';
// Just enough Markdown for checking the manual: headings with the anchors
// GitHub gives them, links, and tables, all outside fenced code blocks (a
// `# comment` in a shell example is no heading).

// The lines of a page that are prose, not code, with their 1-based numbers.
function proseLines(text) {
  const lines = [];
  let fence = null;
  text.split('\n').forEach((line, index) => {
    const marker = /^\s*(```+|~~~+)/.exec(line);
    if (marker) {
      if (fence === null) fence = marker[1][0];
      else if (marker[1][0] === fence) fence = null;
      return;
    }
    if (fence === null && !/^( {4}|\t)/.test(line)) lines.push({ line, number: index + 1 });
  });
  return lines;
}

// The text a heading renders as: code spans, emphasis and links reduced to
// their text.
function renderedText(source) {
  return source
    .replace(/!?\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/`([^`]*)`/g, '$1')
    .replace(/(\*\*|\*)(\S(?:.*?\S)?)\1/g, '$2')
    .trim();
}

// GitHub's anchor for a heading: lower case, punctuation dropped (letters,
// digits, spaces, '-' and '_' stay), each space a '-'.
function slug(text) {
  return renderedText(text).toLowerCase().replace(/[^\p{L}\p{N}\p{M} _-]/gu, '').replace(/ /g, '-');
}

// Every heading of a page: { level, text, anchor }, with GitHub's -1, -2
// suffixes for repeated anchors.
function headings(text) {
  const seen = new Map();
  const result = [];
  for (const { line } of proseLines(text)) {
    const match = /^(#{1,6})\s+(.*?)\s*#*\s*$/.exec(line);
    if (!match) continue;
    const base = slug(match[2]);
    const count = seen.get(base) ?? 0;
    seen.set(base, count + 1);
    result.push({ level: match[1].length, text: renderedText(match[2]), anchor: count ? `${base}-${count}` : base });
  }
  return result;
}

// Every inline link `[text](target)` outside code: { target, number }.
function links(text) {
  const result = [];
  for (const { line, number } of proseLines(text)) {
    const prose = line.replace(/`[^`]*`/g, '');
    for (const match of prose.matchAll(/\]\(([^)\s]+)(?:\s+"[^"]*")?\)/g)) result.push({ target: match[1], number });
  }
  return result;
}

// The lines of the section under the heading whose text is `title`, up to
// the next heading of the same or a higher level.
function section(text, title) {
  const lines = proseLines(text);
  const start = lines.findIndex(({ line }) => /^#{1,6}\s/.test(line) && renderedText(line.replace(/^#+\s+/, '')) === title);
  if (start < 0) throw new Error(`no heading "${title}"`);
  const level = /^#+/.exec(lines[start].line)[0].length;
  const rest = lines.slice(start + 1);
  const end = rest.findIndex(({ line }) => {
    const match = /^(#{1,6})\s/.exec(line);
    return match && match[1].length <= level;
  });
  return (end < 0 ? rest : rest.slice(0, end)).map(({ line }) => line);
}

// The rows of the tables among `lines`, each an array of cells, header and
// delimiter rows left out. A `|` inside a code span does not split a cell.
function tableRows(lines) {
  const rows = [];
  let header = true;
  for (const line of lines) {
    if (!line.startsWith('|')) {
      header = true;
      continue;
    }
    if (/^\|[\s|:-]+\|$/.test(line)) continue;
    if (header) {
      header = false;
      continue;
    }
    const cells = [];
    let cell = '';
    let code = false;
    for (let i = 1; i < line.length; i++) {
      const c = line[i];
      if (c === '\\' && line[i + 1] === '|') {
        cell += '|';
        i++;
      } else if (c === '`') {
        code = !code;
        cell += c;
      } else if (c === '|' && !code) {
        cells.push(cell.trim());
        cell = '';
      } else {
        cell += c;
      }
    }
    rows.push(cells);
  }
  return rows;
}

// The code spans of a piece of Markdown, in order.
function codeSpans(text) {
  return [...text.matchAll(/`([^`]+)`/g)].map((match) => match[1]);
}

module.exports = { headings, links, section, tableRows, codeSpans, slug };
