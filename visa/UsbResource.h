// USB instrument resource names: "USB0::0x1A2B::0x4076::SN0001::INSTR", with the interface number
// before "INSTR" when it is not 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace visa {

struct UsbResource
{
    unsigned board = 0;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::string serial;
    unsigned interfaceNumber = 0;
};

// Reads a USB INSTR resource name in any of its usual spellings: "USB" or "USB<board>", vendor and
// product ids in hex ("0x1A2B") or decimal, with or without the interface number, in any case.
std::optional<UsbResource> parseUsbResource(const std::string &name);

// The name a search reports: board, ids as 0x and four upper-case hex digits, the serial as given,
// "::<interface>" only when it is not 0.
std::string formatUsbResource(const UsbResource &r);

// The same with the interface number always present, as viParseRsrcEx expands a name.
std::string expandUsbResource(const UsbResource &r);

// Whether two parsed names denote the same instrument (serials compare case-insensitively).
bool sameInstrument(const UsbResource &a, const UsbResource &b);

} // namespace visa
