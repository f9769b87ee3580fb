// Finding usbtmc instruments: the kernel's nodes under <root>/sys/class/usbmisc and their USB ids.
#pragma once

#include "visa/UsbResource.h"

#include <optional>
#include <string>
#include <vector>

namespace usbtmc {

struct Node
{
    std::string name;    // "usbtmc0"
    std::string devPath; // "<root>/dev/usbtmc0"
    visa::UsbResource resource;
};

// The root under which sys/ and dev/ are looked for: RQ4076_USBTMC_ROOT, or "/" when unset or empty.
std::string root();

// Every usbtmc node that has readable USB ids, in node-number order. Nothing is cached.
std::vector<Node> scanNodes(const std::string &root);

// A sysfs attribute holding hex digits ("1a2b\n", "00\n"), or nothing when it holds anything else
// or more than `maxValue`.
std::optional<unsigned> parseHexAttribute(const std::string &text, unsigned maxValue);

// A serial number fit for a resource name: surrounding white space removed, characters that cannot
// stand in a name ("::", controls, spaces, non-ASCII) replaced by "_". Empty when nothing usable is left.
std::string resourceSerial(const std::string &raw);

// The number in "usbtmc12", or nothing for any other name.
std::optional<unsigned> nodeNumber(const std::string &name);

} // namespace usbtmc
