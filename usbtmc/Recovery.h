// Bringing a session back in step with its device after a transfer went wrong.
#pragma once

#include "usbtmc/Session.h"

namespace usbtmc {

// After a read time-out the reply may still come: drop it, so that the next read gets its own answer.
void recoverRead(Device &d);
// After a write time-out: stop the transfer the device did not take.
void recoverWrite(Device &d);

} // namespace usbtmc
