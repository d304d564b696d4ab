'use strict';
// The prebuilt addons a package carries, named the way prebuildify names them
// and node-gyp-build picks them:
//   prebuilds/<platform>-<arch>/<runtime>.napi[.armv<N>][.glibc|.musl].node
// and which of them suits a machine.
//
// For these names node-gyp-build would pick the same file; it is not used
// because the loader must choose without loading and from given facts, not
// the process's: the path comes first so that the device's library can be
// preloaded beside it, the stand-in tried on x64, and a refusal explained
// from the file's ELF header, and the loader's tests plan for other machines.
// Where its rules differ they do on purpose: the ARM version is the CPU's
// (so an ARMv6 board is told it is too old, whatever its Node was built
// for), the C library comes from the runtime rather
// than from /etc/alpine-release, only Node-API builds count, and tags it
// knows that no build here carries (abi, uv, multi-arch folders) are ignored.
const fs = require('fs');
const path = require('path');

function parseTags(file) {
  const parts = file.split('.');
  if (parts.pop() !== 'node') return null;
  const tags = { runtime: undefined, napi: false, armv: undefined, libc: undefined };
  for (const part of parts) {
    if (part === 'node' || part === 'electron') tags.runtime = part;
    else if (part === 'napi') tags.napi = true;
    else if (/^armv\d+$/.test(part)) tags.armv = Number(part.slice(4));
    else if (part === 'glibc' || part === 'musl') tags.libc = part;
  }
  return tags;
}

function listPrebuilds(root) {
  const folder = path.join(root, 'prebuilds');
  let dirs;
  try {
    dirs = fs.readdirSync(folder, { withFileTypes: true }).filter((d) => d.isDirectory());
  } catch {
    return [];
  }
  const builds = [];
  for (const dir of dirs) {
    const [platform, arch] = dir.name.split('-');
    for (const file of fs.readdirSync(path.join(folder, dir.name)).sort()) {
      const tags = parseTags(file);
      if (tags) builds.push({ platform, arch, file: path.join(folder, dir.name, file), tags });
    }
  }
  return builds;
}

function describeBuild(build) {
  const details = [];
  if (build.tags.armv) details.push(`ARMv${build.tags.armv}`);
  if (build.tags.libc) details.push(build.tags.libc);
  const name = `${build.platform}-${build.arch}`;
  return details.length ? `${name} (${details.join(', ')})` : name;
}

// Node-API builds for this runtime, platform and architecture whose ARM
// version and C library the machine has; the most specific one first.
function suitable(build, facts) {
  const { tags } = build;
  if (build.platform !== facts.platform || build.arch !== facts.arch) return false;
  if (!tags.napi || (tags.runtime && tags.runtime !== 'node')) return false;
  if (tags.armv && facts.armVersion !== undefined && facts.armVersion < tags.armv) return false;
  if (tags.libc && facts.libc !== 'unknown' && facts.libc !== tags.libc) return false;
  return true;
}

function selectPrebuild(builds, facts) {
  const specificity = (b) => (b.tags.armv ? 1 : 0) + (b.tags.libc ? 1 : 0);
  return builds.filter((b) => suitable(b, facts)).sort((a, b) => specificity(b) - specificity(a))[0];
}

const LIBRARY = 'libDUVA_IPC_NS_API.so';

// What the package at `root` holds: a build of the repository, if it is one,
// the prebuilds, and the stand-in library per platform.
function packageContents(root) {
  const standIns = {};
  const standInRoot = path.join(root, 'standin');
  for (const dir of fs.existsSync(standInRoot) ? fs.readdirSync(standInRoot) : []) {
    const file = path.join(standInRoot, dir, LIBRARY);
    if (fs.existsSync(file)) standIns[dir] = file;
  }
  const repositoryBuild = path.join(root, 'build', 'tarvex.node');
  return {
    repositoryBuild: fs.existsSync(repositoryBuild) ? repositoryBuild : undefined,
    prebuilds: listPrebuilds(root),
    standIns,
  };
}

module.exports = { parseTags, describeBuild, selectPrebuild, packageContents };
