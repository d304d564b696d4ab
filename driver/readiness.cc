/*
 * Sends one state per call through sd_notify, whose 0 keeps $NOTIFY_SOCKET set for later calls.
 */
#include "readiness.h"

#ifdef TARVEX_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>

void announceReady() {
  sd_notify(0, "READY=1");
}

void announceStopping() {
  sd_notify(0, "STOPPING=1");
}
#else
void announceReady() {}
void announceStopping() {}
#endif
