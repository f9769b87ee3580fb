// Outside input to the usbtmc library: sysfs attribute text, resource names and expressions, and the
// transfers a device hands out (split, short, without an end, failing).
#include "usbtmc/Reply.h"
#include "usbtmc/Sysfs.h"
#include "visa/ResourceExpression.h"
#include "visa/UsbResource.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    usbtmc::parseHexAttribute(text, 0xFFFF);
    usbtmc::resourceSerial(text);
    usbtmc::nodeNumber(text);
    if (const auto r = visa::parseUsbResource(text)) {
        const auto again = visa::parseUsbResource(visa::formatUsbResource(*r));
        if (!again || !visa::sameInstrument(*r, *again))
            __builtin_trap(); // a name we print must read back as the same instrument
    }
    if (size < 256)
        visa::ResourceExpression(text).matches("USB0::0x1A2B::0x4076::SN0001::INSTR");

    // Transfers: each input byte is one transfer's length (low 5 bits), end-of-message (bit 5),
    // term-char flag (bit 6) or, with bit 7, a failure.
    if (size == 0)
        return 0;
    usbtmc::ReadOptions options;
    options.knowsEndOfMessage = (data[0] & 1) == 0;
    options.termCharEnabled = (data[0] & 2) != 0;
    const size_t count = data[0] >> 2;
    std::vector<unsigned char> buf(count + 1, 0xEE);
    size_t next = 1;
    const usbtmc::ReadResult r =
        usbtmc::assembleRead(buf.data(), count, options, [&](unsigned char *at, size_t room) {
            usbtmc::Transfer t;
            if (next >= size) {
                t.error = 110; // ETIMEDOUT
                return t;
            }
            const std::uint8_t b = data[next++];
            if (b & 0x80) {
                t.error = b & 0x7F;
                return t;
            }
            t.bytes = b & 0x1F;
            std::memset(at, '\n', t.bytes < room ? t.bytes : room);
            t.endOfMessage = (b & 0x20) != 0;
            t.endedOnTermChar = (b & 0x40) != 0;
            return t;
        });
    if (r.count > count || buf[count] != 0xEE)
        __builtin_trap();
    return 0;
}
