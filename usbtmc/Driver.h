// Requests to the kernel's usbtmc driver on an open node.
#pragma once

#include "usbtmc/Session.h"

#include <linux/usb/tmc.h>
#include <sys/ioctl.h>

namespace usbtmc {

// The driver refuses time-outs shorter than this.
constexpr ViUInt32 minimumTimeoutMs = 100;

// An ioctl on the node, retried when interrupted: 0, or the errno.
int xioctl(int fd, unsigned long request, void *arg = nullptr);
// The session's time-out to the driver, never below what it accepts.
int applyTimeout(Device &d);
// The session's term char to the driver (which refuses it when the device cannot stop on it).
int applyTermChar(Device &d);

} // namespace usbtmc
