#include "UsbResource.h"

#include <cctype>
#include <cstdio>
#include <vector>

namespace visa {

namespace {

std::vector<std::string> splitFields(const std::string &s)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t p = s.find("::", start);
        parts.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos)
            return parts;
        start = p + 2;
    }
}

bool equalsNoCase(const std::string &a, const char *b)
{
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && !b[i];
}

// Decimal, or 0x-prefixed hex where allowed; no sign, no spaces, within `max`.
std::optional<unsigned long> number(const std::string &s, unsigned long max, bool hexAllowed = true)
{
    size_t i = 0;
    int base = 10;
    if (hexAllowed && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        i = 2;
    }
    if (i == s.size())
        return std::nullopt;
    unsigned long v = 0;
    for (; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        unsigned d;
        if (std::isdigit(c))
            d = unsigned(c - '0');
        else if (base == 16 && std::isxdigit(c))
            d = unsigned(std::toupper(c) - 'A' + 10);
        else
            return std::nullopt;
        v = v * unsigned(base) + d;
        if (v > max)
            return std::nullopt;
    }
    return v;
}

} // namespace

std::optional<UsbResource> parseUsbResource(const std::string &name)
{
    const std::vector<std::string> f = splitFields(name);
    if (f.size() != 5 && f.size() != 6)
        return std::nullopt;
    if (!equalsNoCase(f.back(), "INSTR"))
        return std::nullopt;
    const std::string &head = f[0];
    if (head.size() < 3 || !equalsNoCase(head.substr(0, 3), "USB"))
        return std::nullopt;
    UsbResource r;
    if (head.size() > 3) {
        const auto board = number(head.substr(3), 0xFFFF, false);
        if (!board)
            return std::nullopt;
        r.board = unsigned(*board);
    }
    const auto vendor = number(f[1], 0xFFFF);
    const auto product = number(f[2], 0xFFFF);
    if (!vendor || !product || f[3].empty())
        return std::nullopt;
    r.vendor = std::uint16_t(*vendor);
    r.product = std::uint16_t(*product);
    r.serial = f[3];
    if (f.size() == 6) {
        const auto intf = number(f[4], 0xFF, false);
        if (!intf)
            return std::nullopt;
        r.interfaceNumber = unsigned(*intf);
    }
    return r;
}

std::string formatUsbResource(const UsbResource &r)
{
    char ids[64];
    std::snprintf(ids, sizeof ids, "USB%u::0x%04X::0x%04X::", r.board, unsigned(r.vendor),
                  unsigned(r.product));
    std::string s = ids + r.serial;
    if (r.interfaceNumber != 0)
        s += "::" + std::to_string(r.interfaceNumber);
    return s + "::INSTR";
}

std::string expandUsbResource(const UsbResource &r)
{
    char ids[64];
    std::snprintf(ids, sizeof ids, "USB%u::0x%04X::0x%04X::", r.board, unsigned(r.vendor),
                  unsigned(r.product));
    return ids + r.serial + "::" + std::to_string(r.interfaceNumber) + "::INSTR";
}

bool sameInstrument(const UsbResource &a, const UsbResource &b)
{
    if (a.board != b.board || a.vendor != b.vendor || a.product != b.product ||
        a.interfaceNumber != b.interfaceNumber || a.serial.size() != b.serial.size())
        return false;
    for (size_t i = 0; i < a.serial.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a.serial[i])) !=
            std::toupper(static_cast<unsigned char>(b.serial[i])))
            return false;
    return true;
}

} // namespace visa
