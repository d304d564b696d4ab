// Tells the service manager (systemd, through $NOTIFY_SOCKET) when the daemon
// starts serving and when it stops. Without a manager, or in a build without
// libsystemd, these do nothing.
#pragma once

void announceReady();
void announceStopping();
