// Bringing a session back in step with its device after a transfer went wrong, and telling a device
// that went away from one that only failed.
#pragma once

#include "usbtmc/Reply.h"
#include "usbtmc/Session.h"

namespace usbtmc {

// The status of a read that failed or was rejected, after the recovery it calls for: a time-out or a
// rejected reply clears the device (dropping a reply still to come, so the next query gets its own),
// a stalled bulk-IN is cleared, and an error that comes with an unplug waits to see the node go.
ViStatus recoverRead(Device &d, const ReadResult &r);
// The same for a write that failed with `error`.
ViStatus recoverWrite(Device &d, int error);

} // namespace usbtmc
