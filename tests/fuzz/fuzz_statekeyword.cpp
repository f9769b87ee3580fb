// Fuzzes the switch state found in a state reply.
#include "instrument/ReplyText.h"
#include "instrument/SwitchCommands.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = reply::text(data, unsigned(size));
    const int state = commands::stateFromReply(text);
    if (state < 0 || state > 2)
        std::abort();
    if (state == 1 && !text.contains(QLatin1String("PORT1")))
        std::abort();
    return 0;
}
