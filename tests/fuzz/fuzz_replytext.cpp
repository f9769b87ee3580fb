// Fuzzes the reply text and the identification line taken from it.
#include "instrument/ReplyText.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    unsigned char buffer[100] = {};
    const size_t n = size < sizeof buffer ? size : sizeof buffer;
    std::memcpy(buffer, data, n);
    // The count a library reports may exceed what it wrote.
    const unsigned count = size > 0 ? unsigned(data[0]) : 0;
    const QString text = reply::text(buffer, count);
    const QString line = reply::identificationLine(text);
    if (line.contains(QLatin1Char('\n')) || !reply::identifies(text, line) || line.size() > text.size())
        std::abort();
    return 0;
}
