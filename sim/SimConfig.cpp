#include "SimConfig.h"

#include "Escape.h"

#include <cctype>
#include <functional>
#include <sstream>

namespace sim {

namespace {

std::string trim(const std::string &s)
{
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

std::string lower(std::string s)
{
    for (char &c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool parseUnsigned(const std::string &s, unsigned long &out)
{
    if (s.empty())
        return false;
    try {
        size_t used = 0;
        out = std::stoul(s, &used, 0);
        return used == s.size();
    } catch (...) {
        return false;
    }
}

bool parsePosition(const std::string &s, Position &out)
{
    const std::string v = lower(s);
    if (v == "off")
        out = Off;
    else if (v == "port1")
        out = Port1;
    else if (v == "port2")
        out = Port2;
    else
        return false;
    return true;
}

// A value may be followed by "# comment"; a quoted value ends at its closing quote.
std::string withoutComment(const std::string &value)
{
    if (!value.empty() && value.front() == '"') {
        for (size_t i = 1; i < value.size(); ++i) {
            if (value[i] == '\\')
                ++i;
            else if (value[i] == '"')
                return value.substr(0, i + 1);
        }
        return value;
    }
    for (size_t i = 1; i < value.size(); ++i)
        if (value[i] == '#' && std::isspace(static_cast<unsigned char>(value[i - 1])))
            return trim(value.substr(0, i));
    return value;
}

} // namespace

Config defaultConfig()
{
    Config c;
    InstrumentConfig a;
    a.resource = "USB0::0x1A2B::0x4076::SN0001::INSTR";
    a.idn = "RQ Switches RQ4076-A SN0001 1.0";
    a.position = Off;
    InstrumentConfig b;
    b.resource = "USB0::0x1A2B::0x4076::SN0002::INSTR";
    b.idn = "RQ Switches RQ4076-B SN0002 1.0";
    b.position = Port1;
    c.instruments = {a, b};
    return c;
}

namespace {

using Error = std::function<void(const std::string &)>;

// fail-call = viRead 3 0xBFFF0015
void readCallFault(Config &c, const std::string &value, const Error &error)
{
    std::istringstream f(value);
    CallFault fault;
    std::string occurrence, status;
    f >> fault.function >> occurrence >> status;
    unsigned long n = 0, s = 0;
    if (fault.function.empty() || !parseUnsigned(occurrence, n) || !parseUnsigned(status, s)) {
        error("fail-call takes a function, a call number and a status");
        return;
    }
    fault.occurrence = n;
    fault.status = long(static_cast<int>(static_cast<unsigned>(s)));
    c.faults.push_back(fault);
}

void readManagerKey(Config &c, const std::string &key, const std::string &value, const Error &error)
{
    const std::string lkey = lower(key);
    if (lkey == "open")
        c.managerFails = lower(value) == "fail";
    else if (lkey == "empty-search")
        c.emptySearchSucceeds = lower(value) == "zero";
    else if (lkey == "memory-log")
        c.memoryLog = lower(value) != "off";
    else if (lkey == "fail-call")
        readCallFault(c, value, error);
    else
        error("unknown key " + key);
}

// faults = open, idn-timeout, write, read
void readInstrumentFaults(InstrumentConfig &inst, const std::string &value, const Error &error)
{
    std::istringstream f(value);
    std::string word;
    while (std::getline(f, word, ',')) {
        const std::string w = lower(trim(word));
        if (w == "open")
            inst.failOpen = true;
        else if (w == "idn-timeout")
            inst.silent = true;
        else if (w == "write")
            inst.failWrite = true;
        else if (w == "read")
            inst.failRead = true;
        else if (!w.empty())
            error("unknown fault " + w);
    }
}

void readMilliseconds(unsigned &out, const std::string &key, const std::string &value, const Error &error)
{
    unsigned long n = 0;
    if (parseUnsigned(value, n))
        out = unsigned(n);
    else
        error(key + " takes a number");
}

void readInstrumentKey(InstrumentConfig &inst, const std::string &key, const std::string &value,
                       const Error &error)
{
    const std::string lkey = lower(key);
    if (lkey == "resource") {
        inst.resource = value;
    } else if (lkey == "idn") {
        inst.idn = unescape(value);
    } else if (lkey == "position") {
        if (!parsePosition(value, inst.position))
            error("position is OFF, PORT1 or PORT2");
    } else if (lkey == "latency-ms") {
        readMilliseconds(inst.latencyMs, lkey, value, error);
    } else if (lkey == "timeout-ms") {
        readMilliseconds(inst.timeoutMs, lkey, value, error);
    } else if (lkey == "faults") {
        readInstrumentFaults(inst, value, error);
    } else if (lkey.rfind("reply ", 0) == 0) {
        const std::string query = trim(key.substr(6));
        if (value == "none")
            inst.silentQueries.push_back(query);
        else
            inst.replies[query] = unescape(value);
    } else if (lkey == "fail-command") {
        inst.failingCommands.push_back(unescape(value));
    } else {
        error("unknown key " + key);
    }
}

void dropInstrumentsWithoutResource(Config &c)
{
    for (size_t i = 0; i < c.instruments.size();) {
        if (c.instruments[i].resource.empty()) {
            c.errors.push_back("an [instrument] without a resource was left out");
            c.instruments.erase(c.instruments.begin() + long(i));
        } else {
            ++i;
        }
    }
}

} // namespace

Config parseConfig(const std::string &text)
{
    Config c;
    std::istringstream in(text);
    std::string line;
    enum { None, Manager, Instrument } section = None;
    int number = 0;
    const Error error = [&](const std::string &what) {
        c.errors.push_back("line " + std::to_string(number) + ": " + what);
    };
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#' || t[0] == ';')
            continue;
        if (t.front() == '[' && t.back() == ']') {
            const std::string name = lower(trim(t.substr(1, t.size() - 2)));
            if (name == "manager") {
                section = Manager;
            } else if (name == "instrument") {
                section = Instrument;
                c.instruments.emplace_back();
            } else {
                section = None;
                error("unknown section [" + name + "]");
            }
            continue;
        }
        const size_t eq = t.find('=');
        if (eq == std::string::npos) {
            error("expected key = value");
            continue;
        }
        const std::string key = trim(t.substr(0, eq));
        const std::string value = withoutComment(trim(t.substr(eq + 1)));
        if (section == Manager)
            readManagerKey(c, key, value, error);
        else if (section == Instrument)
            readInstrumentKey(c.instruments.back(), key, value, error);
        else
            error("key outside a section");
    }
    dropInstrumentsWithoutResource(c);
    return c;
}

} // namespace sim
