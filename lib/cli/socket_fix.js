'use strict';
// What to do when a user may not connect to the driver's socket. A fix
// always keeps the socket to its owner and a group of its own: joining group
// root (or another group that grants more than the driver) would give a
// service far more than the driver, and a socket anyone may write lets every
// local user change the driver's variables.
const OUR_GROUP = 'tarvex';
const SOCKET_UNIT = 'lib/systemd/system/tarvexd.socket'; // under the install prefix, as cmake --install puts them
const SYSUSERS_FILE = 'lib/sysusers.d/tarvexd.conf';
const GROUP_MODE = '0660'; // owner and group may connect, no one else
// Groups whose members may read the disks, the logs or other users'
// secrets, or become root.
const PRIVILEGED = new Set(['root', 'wheel', 'sudo', 'admin', 'adm', 'disk', 'kmem', 'shadow', 'docker', 'lxd', 'systemd-journal']);
// The overflow group: what a file of an unmapped owner (NFS, a user
// namespace) shows as, so no group of the driver's own.
const OVERFLOW = new Set(['nogroup', 'nobody']);

const join = (user, group) => `usermod -aG ${group} ${user}, then log in again`;
const modeOf = (stats) => (stats.mode & 0o7777).toString(8).padStart(4, '0');

// `stats` of the socket, `me` { uid, gids, user }, `group` its group's name.
function permissionFix(stats, me, group) {
  const mode = `make the socket's mode ${GROUP_MODE} (SocketMode=${GROUP_MODE} in its socket unit, or tarvexd --mode ${GROUP_MODE})`;
  if (stats.uid === me.uid) return `${mode}: its owner ${me.user} may not connect with mode ${modeOf(stats)}`;
  if (stats.gid === 0 || PRIVILEGED.has(group) || OVERFLOW.has(group)) {
    // A group of its own helps only once that group may connect.
    const groupMode = stats.mode & 0o020 ? '' : ` and SocketMode=${GROUP_MODE}`;
    return (
      `do not add ${me.user} to group ${stats.gid === 0 ? 'root' : group}: give the driver's socket a group of its own, ` +
      `SocketGroup=${OUR_GROUP}${groupMode} in its socket unit (the stand-in's is ${SOCKET_UNIT}; ` +
      `${SYSUSERS_FILE} makes the group ${OUR_GROUP}), then add ${me.user} to that group (${join(me.user, OUR_GROUP)})`
    );
  }
  if (me.gids.includes(stats.gid)) return `${mode}: ${me.user} is in group ${group}, which may not connect with mode ${modeOf(stats)}`;
  const add = `add ${me.user} to group ${group} (${join(me.user, group)}), or run as a member of it`;
  return stats.mode & 0o020 ? add : `${mode}, then ${add}`;
}

module.exports = { permissionFix };
