// Fuzzes what mDNS/DNS-SD says about a switch from its identification line (device bytes): every TXT
// string within 255 bytes and free of control characters, the service name within one DNS label.
#include "server/Discovery.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const int cut = size > 0 ? data[0] % 16 : 0;
    const discovery::Identity id =
        discovery::identify(QString::fromUtf8(bytes.mid(1)), QString::fromUtf8(bytes.mid(1, cut)));
    for (const QByteArray &s : discovery::txtRecord(id)) {
        if (s.size() > 255 || !s.contains('='))
            std::abort();
        for (const char c : s)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                std::abort();
        // Cut at a character's edge: what is left is still whole UTF-8.
        if (QString::fromUtf8(s).toUtf8() != s)
            std::abort();
    }
    const QByteArray name = discovery::serviceName(id).toUtf8();
    if (name.size() > 63)
        std::abort();
    return 0;
}
