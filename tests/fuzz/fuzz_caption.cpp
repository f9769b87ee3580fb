// Fuzzes the caption word taken from an identification line.
#include "picture/Switcher.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString line = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    const QString caption = Switcher::captionFor(line);
    if (caption.contains(QLatin1Char(' ')) || (!caption.isEmpty() && !line.contains(caption)))
        std::abort();
    return 0;
}
