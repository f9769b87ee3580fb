/*
 * Lists the USB instruments that the kernel's usbtmc driver has bound, by reading sysfs below a
 * root directory that the environment can move. The scan takes each class entry with a valid node
 * name, resolves its device link to the USB interface directory, and reads the ids there and in
 * the parent directory. The small parsers turn raw attribute text into numbers and name-safe
 * serials, and an entry that fails any required step is left out. No state is kept between calls,
 * so each scan shows what is plugged in at that moment.
 */
#include "Sysfs.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>

namespace usbtmc {

namespace {

// Reads at most 256 bytes and cuts the string to what arrived. An empty file gives an empty
// string; only a failed open gives nothing.
std::optional<std::string> readSmallFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text(256, '\0');
    in.read(&text[0], std::streamsize(text.size()));
    text.resize(size_t(in.gcount()));
    return text;
}

// Works on the text alone: "/a/b" gives "/a", while "/a" and a path without a slash give "/".
std::string parentOf(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseName(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

std::string root()
{
    const char *r = std::getenv("RQ4076_USBTMC_ROOT");
    std::string s = r && *r ? r : "/";
    // Trailing slashes go, so "/tmp/x//" becomes "/tmp/x"; a lone "/" stays.
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

std::optional<unsigned> parseHexAttribute(const std::string &text, unsigned maxValue)
{
    size_t end = text.size();
    while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    // Eight hex digits fill 32 bits, so the sum below cannot overflow. Only trailing white space
    // was skipped; a leading blank fails the digit test.
    if (end == 0 || end > 8)
        return std::nullopt;
    unsigned long v = 0;
    for (size_t i = 0; i < end; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isxdigit(c))
            return std::nullopt;
        v = v * 16 + unsigned(std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    if (v > maxValue)
        return std::nullopt;
    return unsigned(v);
}

// Works byte by byte, so a UTF-8 character of two bytes becomes two underscores. "AB 12:3" with a
// newline after it gives "AB_12_3".
std::string resourceSerial(const std::string &raw)
{
    size_t begin = 0, end = raw.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(raw[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(raw[end - 1])))
        --end;
    std::string s;
    for (size_t i = begin; i < end; ++i) {
        const unsigned char c = static_cast<unsigned char>(raw[i]);
        s += (c > 0x20 && c < 0x7F && c != ':') ? char(c) : '_';
    }
    return s;
}

std::optional<unsigned> nodeNumber(const std::string &name)
{
    const std::string prefix = "usbtmc";
    // At least one and at most six digits may follow the prefix, which keeps the number at 999999
    // or below.
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 6 ||
        name.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    unsigned n = 0;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return std::nullopt;
        n = n * 10 + unsigned(name[i] - '0');
    }
    return n;
}

std::vector<Node> scanNodes(const std::string &rootDir)
{
    // An empty base for "/" avoids paths that begin with two slashes.
    const std::string base = (rootDir == "/" ? std::string() : rootDir);
    const std::string classDir = base + "/sys/class/usbmisc";
    std::vector<std::pair<unsigned, Node>> found;
    DIR *dir = opendir(classDir.c_str());
    // A missing class directory counts as no instruments, not as an error.
    if (!dir)
        return {};
    while (const dirent *e = readdir(dir)) {
        const std::string name = e->d_name;
        const auto number = nodeNumber(name);
        if (!number)
            continue;
        // <node>/device is the USB interface; its parent is the USB device.
        char resolved[PATH_MAX];
        // The link must be resolved first, because the parent is found by cutting the path text.
        // An entry that vanishes during the scan fails here or at a read below and is skipped.
        if (!realpath((classDir + "/" + name + "/device").c_str(), resolved))
            continue;
        const std::string interfaceDir = resolved;
        const std::string deviceDir = parentOf(interfaceDir);
        const auto intf = readSmallFile(interfaceDir + "/bInterfaceNumber");
        const auto vid = readSmallFile(deviceDir + "/idVendor");
        const auto pid = readSmallFile(deviceDir + "/idProduct");
        if (!intf || !vid || !pid)
            continue;
        const auto intfNumber = parseHexAttribute(*intf, 0xFF);
        const auto vendor = parseHexAttribute(*vid, 0xFFFF);
        const auto product = parseHexAttribute(*pid, 0xFFFF);
        if (!intfNumber || !vendor || !product)
            continue;
        Node node;
        node.name = name;
        node.devPath = base + "/dev/" + name;
        node.resource.vendor = std::uint16_t(*vendor);
        node.resource.product = std::uint16_t(*product);
        node.resource.interfaceNumber = *intfNumber;
        const auto serial = readSmallFile(deviceDir + "/serial");
        node.resource.serial = serial ? resourceSerial(*serial) : std::string();
        // Without a serial number the USB port path ("1-1.2") names the instrument: stable for as
        // long as it stays in the same socket.
        if (node.resource.serial.empty())
            node.resource.serial = resourceSerial(baseName(deviceDir));
        if (node.resource.serial.empty())
            node.resource.serial = name;
        // The number travels with the node so that the sort is numeric: usbtmc2 comes before
        // usbtmc10, which a sort by name would reverse.
        found.emplace_back(*number, std::move(node));
    }
    closedir(dir);
    std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<Node> nodes;
    for (auto &f : found)
        nodes.push_back(std::move(f.second));
    return nodes;
}

} // namespace usbtmc
