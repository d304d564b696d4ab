'use strict';
// The checks of `tarvex doctor` (commands/doctor.js): what an integrator needs
// to know when something is wrong, checked in the order things go wrong on a
// device (platform, addon, library, environment, socket, driver). Each failed
// check says how to fix it.
const fs = require('fs');
const path = require('path');
const { currentFacts } = require('../native/platform');
const { packageContents, describeBuild } = require('../native/prebuilds');
const { planLoad } = require('../native/plan');
const { LIBRARY, FUNCTIONS, examine, linkerPlaces } = require('../native/library_places');
const { standInsOf, isStandIn, whyThisLibrary } = require('../native/device_library');
const { pathReason, fileReason, diagnoseOpen, systemNames } = require('./diagnose');
const { statusWords } = require('./statuses');
const { permissionFix } = require('./socket_fix');
const { abiOf } = require('../native/errors');
const { DEFAULT_SOCKET, EXIT, STOP_GRACE_MS } = require('../constants');

const root = path.join(__dirname, '..', '..');
// A name that need not exist: its read is answered either way.
const PROBE_NAME = 'tarvex-doctor-probe';

const check = (name, status, summary, extra = {}) => ({ name, status, summary, ...extra });

function platformCheck(facts) {
  const header = process.report.getReport().header;
  const details = {
    platform: facts.platform,
    arch: facts.arch,
    armVersion: facts.armVersion ?? null,
    libc: facts.libc,
    glibc: header.glibcVersionRuntime ?? null,
    node: process.version,
    napi: Number(process.versions.napi),
  };
  const parts = [`${facts.platform} ${facts.arch}`];
  if (details.armVersion) parts.push(`ARMv${details.armVersion}`);
  parts.push(details.glibc ? `glibc ${details.glibc}` : `C library ${facts.libc}`);
  parts.push(`Node.js ${process.version} (Node-API ${details.napi})`);
  return check('platform', 'ok', parts.join(', '), { details });
}

function addonReason(plan, pkg) {
  if (plan.addon.kind === 'named') return 'named by TARVEX_ADDON';
  if (plan.addon.kind === 'repository') return "this repository's own build";
  const build = pkg.prebuilds.find((b) => b.file === plan.addon.file);
  return `the package's prebuild for ${build ? describeBuild(build) : 'this machine'}, the one that suits it best`;
}

// The first line of a loader error, and the rest as details and a fix.
function fromLoadError(name, error) {
  const [first, ...rest] = error.message.split('\n');
  const fixAt = rest.findIndex((l) => /^\s*to fix it/.test(l));
  const seeAt = rest.findIndex((l) => /^\s*see /.test(l));
  const tried = rest.slice(0, fixAt < 0 ? rest.length : fixAt).map((l) => l.trim());
  const fix = fixAt < 0 ? [] : rest.slice(fixAt, seeAt < 0 ? rest.length : seeAt).map((l) => l.trim().replace(/^to fix it(, one of)?:\s*/, ''));
  return check(name, 'fail', first.replace(/^tarvex: /, ''), {
    tried: tried.filter((l) => l && l !== 'tried, in order:'),
    fix: fix.filter(Boolean).join(' '),
    see: seeAt < 0 ? undefined : rest[seeAt].trim().replace(/^see /, ''),
    code: error.code,
    cause: error.cause?.message,
  });
}

// The libDUVA_IPC_NS_API.so this process mapped, by the path it sees.
function mappedLibrary() {
  let maps;
  try {
    maps = fs.readFileSync('/proc/self/maps', 'utf8');
  } catch {
    return undefined;
  }
  for (const line of maps.split('\n')) {
    const file = line.split(/\s+/).slice(5).join(' ');
    if (/^libDUVA_IPC_NS_API\.so/.test(path.basename(file))) return file;
  }
  return undefined;
}

function libraryCheck(facts, plan, pkg) {
  const file = mappedLibrary();
  if (!file) {
    return check('library', 'fail', `no ${LIBRARY} is mapped into this process (/proc/self/maps)`, {
      fix: 'look at /proc/self/maps of a running service; the loader should have refused to load without one',
    });
  }
  const found = examine(file, facts.arch);
  const { info } = found;
  const standIns = standInsOf(pkg);
  const why = whyThisLibrary(file, { plan, places: linkerPlaces(facts, plan.addon.file), standIns });
  const details = {
    file,
    standIn: isStandIn(file, standIns),
    soname: info.soname ?? null,
    machine: info.machineName ?? null,
    exports: FUNCTIONS.filter((f) => info.functions && info.functions.has(f)),
    lacks: info.lacking ?? FUNCTIONS,
  };
  const who = file.startsWith(path.join(root, 'standin') + path.sep) ? " (the package's stand-in)" : '';
  if (!found.usable) {
    return check('library', 'fail', `${file}${who} is ${found.words}`, {
      details,
      why,
      fix: `install the driver's own ${LIBRARY} for ${abiOf(facts.arch)}`,
    });
  }
  const summary = `${file}${who}: SONAME ${details.soname ?? '(none)'}, ${details.machine}, exports all four functions`;
  return check('library', 'ok', summary, { details, why });
}

function environmentCheck(env) {
  const names = Object.keys(env)
    .filter((n) => n.startsWith('TARVEX') || n === 'DV_IPC_NS_TIMEOUT_MS' || n === 'LD_LIBRARY_PATH' || n === 'LD_PRELOAD')
    .filter((n) => env[n] !== '') // an empty one is as good as unset
    .sort();
  const details = Object.fromEntries(names.map((n) => [n, env[n]]));
  const summary = names.length ? names.map((n) => `${n}=${env[n]}`).join(' ') : 'no TARVEX_* variables set';
  return check('environment', 'info', summary, { details });
}

function userFacts() {
  const uid = process.geteuid();
  const gids = [...new Set([process.getegid(), ...process.getgroups()])];
  return { uid, gids, user: systemNames.user(uid), groups: gids.map((g) => systemNames.group(g)) };
}

// Whether this user may connect to a socket with these stats, and as whom.
function access(stats, me) {
  if (me.uid === 0) return 'as root';
  if (stats.uid === me.uid) return stats.mode & 0o200 ? 'as its owner' : null;
  if (me.gids.includes(stats.gid)) return stats.mode & 0o020 ? 'as a member of its group' : null;
  return stats.mode & 0o002 ? 'as anyone may' : null;
}

function socketCheck(socketPath) {
  const me = userFacts();
  const details = { path: socketPath, user: me.user, groups: me.groups };
  const bad = pathReason(socketPath) ?? fileReason(socketPath, systemNames);
  let stats;
  try {
    stats = fs.statSync(socketPath);
  } catch {
    // said by fileReason
  }
  if (stats && stats.isSocket()) {
    Object.assign(details, {
      owner: systemNames.user(stats.uid),
      group: systemNames.group(stats.gid),
      mode: (stats.mode & 0o7777).toString(8).padStart(4, '0'),
    });
  }
  if (bad) {
    let fix = `start the driver on ${socketPath}, or name its socket with --socket PATH`;
    if (/permission denied/.test(bad) && details.group) {
      fix = permissionFix(stats, me, details.group);
    } else if (/permission denied/.test(bad)) {
      fix = 'run as a user who may enter every folder of the path';
    } else if (/bytes long/.test(bad)) {
      fix = 'use a shorter path';
    } else if (/not a socket/.test(bad)) {
      fix = `${socketPath} is not the driver's socket: name the right one with --socket PATH`;
    }
    return check('socket', 'fail', bad, { details, fix });
  }
  const how = access(stats, me);
  details.access = how;
  const summary = `${socketPath}: a socket of ${details.owner}:${details.group}, mode ${details.mode}; ${me.user} may connect ${how}`;
  return check('socket', 'ok', summary, { details });
}

async function driverCheck(tarvex, socketPath, timeout, onStuck) {
  const client = new tarvex.TarvexClient({ path: socketPath, timeout, reconnect: false });
  const details = { probe: PROBE_NAME, timeout };
  let stuck = false;
  try {
    await client.start();
    const began = process.hrtime.bigint();
    let answer;
    try {
      const value = await client.read(PROBE_NAME);
      answer = `its value (${JSON.stringify(value)})`;
    } catch (error) {
      if (error.code !== 'ERR_TARVEX_FAILED') throw error;
      details.status = error.status;
      answer = statusWords(error.status);
    }
    const ms = Number(process.hrtime.bigint() - began) / 1e6;
    details.roundTripMs = Math.round(ms * 1000) / 1000;
    return check('driver', 'ok', `answers on ${socketPath}: a read of ${PROBE_NAME} took ${details.roundTripMs} ms (${answer})`, { details });
  } catch (error) {
    details.code = error.code;
    if (error.code === 'ERR_TARVEX_TIMEOUT') {
      stuck = true;
      return check('driver', 'fail', `the driver did not answer within ${timeout} ms`, {
        details,
        exitCode: EXIT.timeout,
        fix: 'the driver is stopped, hung or overloaded: restart it (or, if it was stopped, kill -CONT its PID)',
      });
    }
    // TarvexClient's ERR_TARVEX_OPEN carries the diagnosis already, in its message too.
    const open = error.code === 'ERR_TARVEX_OPEN';
    const reason = open ? (error.cause?.reason ?? (await diagnoseOpen(socketPath))) : error.message;
    return check('driver', 'fail', `${open ? "Couldn't open connection to tarvex" : error.message}: ${reason}`, {
      details,
      exitCode: EXIT.connection,
      fix: `start the driver on ${socketPath} (for the stand-in: npx tarvexd --socket ${socketPath})`,
    });
  } finally {
    if (stuck) onStuck();
    else await Promise.race([client.stop(), new Promise((r) => setTimeout(r, STOP_GRACE_MS))]);
  }
}

// Runs every check that can run; resolves to { ok, exitCode, checks }.
async function runChecks({ socket, timeout }, onStuck, facts = currentFacts()) {
  const checks = [platformCheck(facts)];
  const pkg = packageContents(root);
  let plan;
  try {
    plan = planLoad(facts, pkg);
  } catch (error) {
    checks[0] = { ...fromLoadError('platform', error), details: checks[0].details };
  }
  let tarvex;
  if (plan) {
    const addon = check('addon', 'ok', `${plan.addon.file}: ${addonReason(plan, pkg)}`, {
      details: { file: plan.addon.file, kind: plan.addon.kind },
    });
    checks.push(addon);
    try {
      tarvex = require('..');
    } catch (error) {
      if (error.code === 'TARVEX_ADDON_NOT_LOADED') checks[checks.length - 1] = { ...fromLoadError('addon', error), details: addon.details };
      else checks.push(fromLoadError('library', error));
    }
    if (tarvex) checks.push(libraryCheck(facts, plan, pkg));
  }
  checks.push(environmentCheck(facts.env));
  const socketPath = socket ?? DEFAULT_SOCKET;
  const sock = socketCheck(socketPath);
  checks.push(sock);
  if (tarvex && sock.status === 'ok') checks.push(await driverCheck(tarvex, socketPath, timeout, onStuck));
  else checks.push(check('driver', 'skip', tarvex ? 'not tried: the socket is not usable' : 'not tried: the addon cannot be loaded'));
  const failed = checks.find((c) => c.status === 'fail');
  let exitCode = EXIT.ok;
  if (failed) exitCode = failed.exitCode ?? (failed.name === 'socket' ? EXIT.connection : EXIT.load);
  return { ok: !failed, exitCode, checks };
}

module.exports = { runChecks, access };
