// A VISA library of simulated RF switches. It models each switch's position and pulse mode, keeps
// sessions as a real VISA does, and records every call so that tests can see the wire.

#include "visa/VisaTypes.h"
#include "visa/ResourceExpression.h"
#include "SimConfig.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#if defined(_WIN32)
#define SIM_EXPORT extern "C" __declspec(dllexport)
#else
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))
#endif

using namespace visa;
using Clock = std::chrono::steady_clock;

namespace {

const unsigned defaultPulseMs = 1000;

struct Instrument
{
    sim::InstrumentConfig config;
    sim::Position position = sim::Off;
    bool present = true;
    bool pulsing = false;
    unsigned pulseMs = defaultPulseMs;
    Clock::time_point pulseStart;
    sim::Position pulseFirst = sim::Port1;

    sim::Position positionNow() const
    {
        if (!pulsing)
            return position;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pulseStart).count();
        const bool flipped = (elapsed / long(pulseMs)) % 2 == 1;
        if (!flipped)
            return pulseFirst;
        return pulseFirst == sim::Port1 ? sim::Port2 : sim::Port1;
    }
    void stopPulse()
    {
        position = positionNow();
        pulsing = false;
    }
};

enum class Kind { Manager, FindList, Instr };

struct Session
{
    Kind kind = Kind::Manager;
    ViSession parent = 0;
    std::shared_ptr<Instrument> instrument;
    std::vector<std::string> matches;
    size_t next = 0;
    std::string output;     // reply bytes not yet read
    bool answering = false; // a reply, possibly of no bytes, waits to be read
    ViUInt32 timeoutMs = 2000;
    ViUInt8 termChar = '\n';
    ViBoolean termCharEnabled = 0;
};

struct World
{
    std::mutex mutex;
    sim::Config config;
    bool configRead = false;
    std::vector<std::shared_ptr<Instrument>> instruments;                // in search order
    std::unordered_map<std::string, std::shared_ptr<Instrument>> byName; // by canonical name
    std::map<ViSession, Session> sessions;
    ViSession nextHandle = 0x100;
    std::map<std::string, unsigned long> callCounts;
    std::string log;
    bool logging = true;
    std::string logFile;
};

World &world()
{
    static World *w = new World; // never destroyed: calls may come during process exit
    return *w;
}

std::string upper(std::string s)
{
    for (char &c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// USB names may carry the interface number before "INSTR": both forms name the same instrument.
std::string canonicalName(const std::string &name)
{
    std::string u = upper(name);
    const std::string suffix = "::0::INSTR";
    if (u.rfind("USB", 0) == 0 && u.size() > suffix.size() &&
        u.compare(u.size() - suffix.size(), suffix.size(), suffix) == 0) {
        // USBn::vid::pid::serial::0::INSTR has five "::" separators
        size_t count = 0;
        for (size_t p = u.find("::"); p != std::string::npos; p = u.find("::", p + 2))
            ++count;
        if (count == 5)
            u.erase(u.size() - suffix.size(), 3);
    }
    return u;
}

std::shared_ptr<Instrument> instrumentNamed(const World &w, const std::string &resource)
{
    const auto it = w.byName.find(canonicalName(resource));
    return it != w.byName.end() ? it->second : nullptr;
}

bool wantsLog(const World &w)
{
    return w.logging || !w.logFile.empty();
}

void record(World &w, const std::string &line)
{
    if (w.logging) {
        w.log += line;
        w.log += '\n';
    }
    if (!w.logFile.empty()) {
        if (FILE *f = std::fopen(w.logFile.c_str(), "a")) {
            std::fputs(line.c_str(), f);
            std::fputc('\n', f);
            std::fclose(f);
        }
    }
}

std::string hex(unsigned long v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%lX", v);
    return buf;
}

void closeSession(World &w, ViSession handle)
{
    auto it = w.sessions.find(handle);
    if (it == w.sessions.end())
        return;
    if (it->second.kind == Kind::Manager) {
        std::vector<ViSession> children;
        for (const auto &s : w.sessions)
            if (s.second.parent == handle)
                children.push_back(s.first);
        for (ViSession c : children)
            closeSession(w, c);
    }
    w.sessions.erase(handle);
}

void readConfig(World &w)
{
    const char *logName = std::getenv("RQ4076_SIM_LOG");
    w.logFile = logName ? logName : "";

    const char *file = std::getenv("RQ4076_SIM_CONFIG");
    sim::Config next;
    if (!file || !*file) {
        next = sim::defaultConfig();
    } else {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        if (in)
            text << in.rdbuf();
        // An unreadable file lists nothing: every instrument unplugged.
        next = sim::parseConfig(text.str());
        if (!w.configRead)
            for (const std::string &e : next.errors)
                std::fprintf(stderr, "rq4076 simulator: %s: %s\n", file, e.c_str());
    }
    w.configRead = true;

    // Instruments are known by their canonical names; one taken out of the file is unplugged, and
    // its sessions lose the connection.
    for (const auto &old : w.instruments)
        old->present = false;
    std::vector<std::shared_ptr<Instrument>> instruments;
    std::unordered_map<std::string, std::shared_ptr<Instrument>> byName;
    for (const sim::InstrumentConfig &ic : next.instruments) {
        const std::string name = canonicalName(ic.resource);
        auto old = w.byName.find(name);
        std::shared_ptr<Instrument> inst = old != w.byName.end() ? old->second : nullptr;
        if (!inst) {
            inst = std::make_shared<Instrument>();
            inst->position = ic.position;
        }
        inst->config = ic;
        inst->present = true;
        instruments.push_back(inst);
        byName[name] = inst;
    }
    w.instruments = instruments;
    w.byName = byName;
    w.config = next;
}

// A fault named in the configuration for this call, counted per function.
bool injectedFault(World &w, const char *function, ViStatus &status)
{
    const unsigned long n = ++w.callCounts[function];
    for (const sim::CallFault &f : w.config.faults)
        if (f.function == function && f.occurrence == n) {
            status = ViStatus(f.status);
            return true;
        }
    return false;
}

void sleepMs(World &w, unsigned ms, std::unique_lock<std::mutex> &lock)
{
    if (ms == 0)
        return;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    lock.lock();
    (void)w;
}

Session *find(World &w, ViSession handle, Kind kind)
{
    auto it = w.sessions.find(handle);
    if (it == w.sessions.end() || it->second.kind != kind)
        return nullptr;
    return &it->second;
}

void copyName(char *desc, const std::string &name)
{
    if (!desc)
        return;
    const size_t n = std::min(name.size(), size_t(VI_FIND_BUFLEN - 1));
    std::memcpy(desc, name.data(), n);
    desc[n] = '\0';
}

bool parseDuration(const std::string &text, unsigned &ms)
{
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const unsigned long v = std::stoul(text);
    if (v < 1 || v > 10000)
        return false;
    ms = unsigned(v);
    return true;
}

const char *keyword(sim::Position p)
{
    switch (p) {
    case sim::Port1:
        return "PORT1";
    case sim::Port2:
        return "PORT2";
    default:
        return "OFF";
    }
}

// One message from the controller: newline-terminated commands, handled as the switch would.
void execute(Session &s, const std::string &message)
{
    Instrument &inst = *s.instrument;
    std::istringstream in(message);
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        const std::string cmd = upper(line);
        auto replyFor = [&](const std::string &query, const std::string &normal) {
            const auto &silent = inst.config.silentQueries;
            if (std::find(silent.begin(), silent.end(), query) != silent.end())
                return;
            auto raw = inst.config.replies.find(query);
            s.output = raw != inst.config.replies.end() ? raw->second : normal;
            s.answering = true;
        };
        if (cmd == "*IDN?") {
            if (!inst.config.silent)
                replyFor("*IDN?", inst.config.idn + "\n");
        } else if (cmd == "SWITCH:STATE?") {
            replyFor("SWITCH:STATE?", std::string(keyword(inst.positionNow())) + "\n");
        } else if (cmd == "SWITCH:STATE OFF" || cmd == "SWITCH:STATE PORT1" || cmd == "SWITCH:STATE PORT2") {
            inst.stopPulse();
            inst.position = cmd.back() == 'F' ? sim::Off : cmd.back() == '1' ? sim::Port1 : sim::Port2;
        } else if (cmd == "SWITCH:STATE:PULSE START") {
            if (!inst.pulsing) {
                inst.pulsing = true;
                inst.pulseFirst = sim::Port1;
                inst.pulseStart = Clock::now();
            }
        } else if (cmd == "SWITCH:STATE:PULSE STOP") {
            inst.stopPulse();
        } else if (cmd.rfind("SWITCH:STATE:PULSE ", 0) == 0) {
            unsigned ms = 0;
            if (parseDuration(cmd.substr(19), ms)) {
                if (inst.pulsing) {
                    // the new period starts from where the switch stands now
                    inst.pulseFirst = inst.positionNow();
                    inst.pulseStart = Clock::now();
                }
                inst.pulseMs = ms;
            }
        }
        // anything else is ignored, as the instrument does
    }
}

} // namespace

SIM_EXPORT ViStatus RQ_VISA_CALL viOpenDefaultRM(ViSession *rm)
{
    World &w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    readConfig(w);
    ViStatus st = VI_SUCCESS;
    if (!rm) {
        st = VI_ERROR_INV_PARAMETER;
    } else if (!injectedFault(w, "viOpenDefaultRM", st)) {
        if (w.config.managerFails) {
            st = VI_ERROR_SYSTEM_ERROR;
        } else {
            const ViSession h = w.nextHandle++;
            w.sessions[h] = Session{};
            *rm = h;
        }
    }
    if (st < 0 && rm)
        *rm = 0;
    if (wantsLog(w))
        record(w, "viOpenDefaultRM " + std::string(st < 0 ? "0" : std::to_string(*rm)) + " -> " +
                      std::to_string(st));
    return st;
}

SIM_EXPORT ViStatus RQ_VISA_CALL viFindRsrc(ViSession rm, const char *expr, ViFindList *list, ViUInt32 *count,
                                            char *desc)
{
    World &w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    readConfig(w);
    ViStatus st = VI_SUCCESS;
    std::vector<std::string> matches;
    ViSession handle = 0;
    if (injectedFault(w, "viFindRsrc", st)) {
    } else if (!find(w, rm, Kind::Manager)) {
        st = VI_ERROR_INV_OBJECT;
    } else if (!expr || !list) {
        st = VI_ERROR_INV_PARAMETER;
    } else {
        const visa::ResourceExpression re(expr);
        if (!re.isValid()) {
            st = VI_ERROR_INV_EXPR;
        } else {
            for (const auto &inst : w.instruments)
                if (re.matches(inst->config.resource))
                    matches.push_back(inst->config.resource);
            if (matches.empty() && !w.config.emptySearchSucceeds) {
                st = VI_ERROR_RSRC_NFOUND;
            } else {
                handle = w.nextHandle++;
                Session s;
                s.kind = Kind::FindList;
                s.parent = rm;
                s.matches = matches;
                s.next = 1;
                w.sessions[handle] = s;
                *list = handle;
                if (count)
                    *count = ViUInt32(matches.size());
                copyName(desc, matches.empty() ? std::string() : matches.front());
            }
        }
    }
    if (st < 0 && count)
        *count = 0;
    if (wantsLog(w))
        record(w, "viFindRsrc " + std::to_string(rm) + " \"" + sim::escape(expr ? expr : "") + "\" " +
                      std::to_string(handle) + " " + std::to_string(matches.size()) + " -> " +
                      std::to_string(st));
    return st;
}

SIM_EXPORT ViStatus RQ_VISA_CALL viFindNext(ViFindList list, char *desc)
{
    World &w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    ViStatus st = VI_SUCCESS;
    std::string name;
    if (injectedFault(w, "viFindNext", st)) {
    } else if (Session *s = find(w, list, Kind::FindList)) {
        if (s->next < s->matches.size()) {
            name = s->matches[s->next++];
            copyName(desc, name);
        } else {
            st = VI_ERROR_RSRC_NFOUND;
        }
    } else {
        st = VI_ERROR_INV_OBJECT;
    }
    if (wantsLog(w))
        record(w, "viFindNext " + std::to_string(list) + " " + name + " -> " + std::to_string(st));
    return st;
}

SIM_EXPORT ViStatus RQ_VISA_CALL viOpen(ViSession rm, const char *name, ViAccessMode mode, ViUInt32 timeoutMs,
                                        ViSession *vi)
{
    World &w = world();
    std::unique_lock<std::mutex> lock(w.mutex);
    ViStatus st = VI_SUCCESS;
    ViSession handle = 0;
    const std::shared_ptr<Instrument> inst = name ? instrumentNamed(w, name) : nullptr;
    if (injectedFault(w, "viOpen", st)) {
    } else if (!find(w, rm, Kind::Manager)) {
        st = VI_ERROR_INV_OBJECT;
    } else if (!name || !vi) {
        st = VI_ERROR_INV_PARAMETER;
    } else if (!inst) {
        st = VI_ERROR_RSRC_NFOUND;
    } else {
        sleepMs(w, inst->config.latencyMs, lock);
        if (!find(w, rm, Kind::Manager)) {
            st = VI_ERROR_INV_OBJECT;
        } else if (inst->config.failOpen) {
            st = VI_ERROR_RSRC_BUSY;
        } else {
            handle = w.nextHandle++;
            Session s;
            s.kind = Kind::Instr;
            s.parent = rm;
            s.instrument = inst;
            s.timeoutMs = inst->config.timeoutMs;
            w.sessions[handle] = s;
        }
    }
    if (vi)
        *vi = handle;
    if (wantsLog(w))
        record(w, "viOpen " + std::to_string(rm) + " " + (name ? std::string(name) : std::string("(null)")) +
                      " " + std::to_string(mode) + " " + std::to_string(timeoutMs) + " " +
                      std::to_string(handle) + " -> " + std::to_string(st));
    return st;
}

SIM_EXPORT ViStatus RQ_VISA_CALL viClose(ViObject obj)
{
    World &w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    ViStatus st = VI_SUCCESS;
    if (injectedFault(w, "viClose", st)) {
        // A VISA that reports a failed close still lets the session go.
        closeSession(w, obj);
    } else if (obj == VI_NULL) {
        st = VI_WARN_NULL_OBJECT;
    } else if (w.sessions.count(obj) == 0) {
        st = VI_ERROR_INV_OBJECT;
    } else {
        closeSession(w, obj);
    }
    if (wantsLog(w))
        record(w, "viClose " + std::to_string(obj) + " -> " + std::to_string(st));
    return st;
}

SIM_EXPORT ViStatus RQ_VISA_CALL viWrite(ViSession vi, const unsigned char *buf, ViUInt32 count,
                                         ViUInt32 *retCount)
{
    World &w = world();
    std::unique_lock<std::mutex> lock(w.mutex);
    ViStatus st = VI_SUCCESS;
    ViUInt32 done = 0;
    Session *s = find(w, vi, Kind::Instr);
    std::string resource = s ? s->instrument->config.resource : std::string("-");
    const std::string bytes = buf ? std::string(reinterpret_cast<const char *>(buf), count) : std::string();
    if (injectedFault(w, "viWrite", st)) {
    } else if (!s) {
        st = VI_ERROR_INV_OBJECT;
    } else if (!s->instrument->present) {
        st = VI_ERROR_CONN_LOST;
    } else if (!buf && count > 0) {
        st = VI_ERROR_INV_PARAMETER;
    } else {
        const std::shared_ptr<Instrument> inst = s->instrument;
        sleepMs(w, inst->config.latencyMs, lock);
        s = find(w, vi, Kind::Instr);
        if (!s) {
            st = VI_ERROR_INV_OBJECT;
        } else if (inst->config.failWrite ||
                   std::any_of(inst->config.failingCommands.begin(), inst->config.failingCommands.end(),
                               [&](const std::string &c) { return bytes == c || bytes == c + "\n"; })) {
            st = VI_ERROR_IO;
        } else {
            execute(*s, bytes);
            done = count;
        }
    }
    if (retCount)
        *retCount = done;
    if (wantsLog(w))
        record(w, "viWrite " + std::to_string(vi) + " " + resource + " \"" + sim::escape(bytes) + "\" " +
                      std::to_string(count) + " -> " + std::to_string(st));
    return st;
}

SIM_EXPORT ViStatus RQ_VISA_CALL viRead(ViSession vi, unsigned char *buf, ViUInt32 count, ViUInt32 *retCount)
{
    World &w = world();
    std::unique_lock<std::mutex> lock(w.mutex);
    ViStatus st = VI_SUCCESS;
    std::string given;
    Session *s = find(w, vi, Kind::Instr);
    const std::string resource = s ? s->instrument->config.resource : std::string("-");
    const ViUInt32 timeoutMs = s ? s->timeoutMs : 0;
    if (injectedFault(w, "viRead", st)) {
        if (st == VI_ERROR_TMO)
            sleepMs(w, timeoutMs, lock);
    } else if (!s) {
        st = VI_ERROR_INV_OBJECT;
    } else if (!s->instrument->present) {
        st = VI_ERROR_CONN_LOST;
    } else if (!buf) {
        st = VI_ERROR_INV_PARAMETER;
    } else {
        const std::shared_ptr<Instrument> inst = s->instrument;
        sleepMs(w, inst->config.latencyMs, lock);
        s = find(w, vi, Kind::Instr);
        if (!s) {
            st = VI_ERROR_INV_OBJECT;
        } else if (inst->config.failRead) {
            st = VI_ERROR_IO;
        } else if (!s->answering) {
            sleepMs(w, timeoutMs, lock);
            st = VI_ERROR_TMO;
        } else {
            const size_t n = std::min(size_t(count), s->output.size());
            given = s->output.substr(0, n);
            s->output.erase(0, n);
            std::memcpy(buf, given.data(), n);
            s->answering = !s->output.empty();
            st = s->answering ? VI_SUCCESS_MAX_CNT : VI_SUCCESS;
        }
    }
    if (retCount)
        *retCount = ViUInt32(given.size());
    if (wantsLog(w))
        record(w, "viRead " + std::to_string(vi) + " " + resource + " " + std::to_string(count) + " \"" +
                      sim::escape(given) + "\" -> " + std::to_string(st));
    return st;
}

// What PyVISA needs besides the seven.

SIM_EXPORT ViStatus RQ_VISA_CALL viParseRsrcEx(ViSession rm, const char *name, ViUInt16 *intfType,
                                               ViUInt16 *intfNum, char *rsrcClass, char *expandedName,
                                               char *alias)
{
    World &w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    ViStatus st = VI_SUCCESS;
    if (!find(w, rm, Kind::Manager)) {
        st = VI_ERROR_INV_OBJECT;
    } else if (!name) {
        st = VI_ERROR_INV_PARAMETER;
    } else {
        const std::string u = upper(name);
        size_t digits = 3;
        while (digits < u.size() && std::isdigit(static_cast<unsigned char>(u[digits])))
            ++digits;
        if (u.rfind("USB", 0) != 0 || u.find("::") == std::string::npos || u.size() < 7 ||
            u.compare(u.size() - 7, 7, "::INSTR") != 0) {
            st = VI_ERROR_INV_RSRC_NAME;
        } else {
            if (intfType)
                *intfType = VI_INTF_USB;
            if (intfNum)
                *intfNum = ViUInt16(digits > 3 ? std::stoul(u.substr(3, digits - 3)) : 0);
            copyName(rsrcClass, "INSTR");
            std::string expanded = canonicalName(name);
            expanded.insert(expanded.size() - 7, "::0");
            copyName(expandedName, expanded);
            copyName(alias, "");
        }
    }
    if (wantsLog(w))
        record(w, "viParseRsrcEx " + std::to_string(rm) + " " + (name ? name : "(null)") + " -> " +
                      std::to_string(st));
    return st;
}

SIM_EXPORT ViStatus RQ_VISA_CALL viGetAttribute(ViObject vi, ViAttr attr, void *value)
{
    World &w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    auto it = w.sessions.find(vi);
    ViStatus st = VI_SUCCESS;
    if (it == w.sessions.end()) {
        st = VI_ERROR_INV_OBJECT;
    } else if (!value) {
        st = VI_ERROR_INV_PARAMETER;
    } else if (attr == VI_ATTR_RSRC_MANF_NAME) {
        copyName(static_cast<char *>(value), RQ_MANUFACTURER);
    } else if (attr == VI_ATTR_RSRC_MANF_ID) {
        std::memcpy(value, &RQ_MANUFACTURER_ID, sizeof(ViUInt16));
    } else if (attr == VI_ATTR_RSRC_SPEC_VERSION) {
        std::memcpy(value, &RQ_SPEC_VERSION, sizeof(ViUInt32));
    } else if (attr == VI_ATTR_RSRC_IMPL_VERSION) {
        std::memcpy(value, &RQ_IMPL_VERSION, sizeof(ViUInt32));
    } else if (attr == VI_ATTR_TMO_VALUE) {
        std::memcpy(value, &it->second.timeoutMs, sizeof(ViUInt32));
    } else if (attr == VI_ATTR_TERMCHAR) {
        std::memcpy(value, &it->second.termChar, sizeof(ViUInt8));
    } else if (attr == VI_ATTR_TERMCHAR_EN) {
        std::memcpy(value, &it->second.termCharEnabled, sizeof(ViBoolean));
    } else {
        st = VI_ERROR_NSUP_ATTR;
    }
    if (wantsLog(w))
        record(w, "viGetAttribute " + std::to_string(vi) + " " + hex(attr) + " -> " + std::to_string(st));
    return st;
}

SIM_EXPORT ViStatus RQ_VISA_CALL viSetAttribute(ViObject vi, ViAttr attr, ViAttrState value)
{
    World &w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    auto it = w.sessions.find(vi);
    ViStatus st = VI_SUCCESS;
    if (it == w.sessions.end()) {
        st = VI_ERROR_INV_OBJECT;
    } else if (attr == VI_ATTR_TMO_VALUE) {
        it->second.timeoutMs = ViUInt32(value);
    } else if (attr == VI_ATTR_TERMCHAR) {
        it->second.termChar = ViUInt8(value);
    } else if (attr == VI_ATTR_TERMCHAR_EN) {
        it->second.termCharEnabled = ViBoolean(value != 0);
    } else {
        st = VI_ERROR_NSUP_ATTR;
    }
    if (wantsLog(w))
        record(w, "viSetAttribute " + std::to_string(vi) + " " + hex(attr) + " " + std::to_string(value) +
                      " -> " + std::to_string(st));
    return st;
}

SIM_EXPORT ViStatus RQ_VISA_CALL viDisableEvent(ViSession vi, ViEventType, ViUInt16)
{
    World &w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    return w.sessions.count(vi) ? VI_SUCCESS : VI_ERROR_INV_OBJECT;
}

SIM_EXPORT ViStatus RQ_VISA_CALL viDiscardEvents(ViSession vi, ViEventType, ViUInt16)
{
    World &w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    return w.sessions.count(vi) ? VI_SUCCESS : VI_ERROR_INV_OBJECT;
}

// For tests: what happened, and what is still open.

namespace {

int countSessions(bool findLists)
{
    World &w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    return int(std::count_if(w.sessions.begin(), w.sessions.end(),
                             [&](const auto &s) { return (s.second.kind == Kind::FindList) == findLists; }));
}

// Copies text out as a NUL-terminated string; returns its full length.
size_t copyOut(const std::string &text, char *buf, size_t size)
{
    if (buf && size > 0) {
        const size_t n = std::min(size - 1, text.size());
        std::memcpy(buf, text.data(), n);
        buf[n] = '\0';
    }
    return text.size();
}

} // namespace

// Resource-manager and instrument sessions still open; find lists, which go with their manager
// session, are counted by simvisa_open_find_lists.
SIM_EXPORT int simvisa_open_sessions(void)
{
    return countSessions(false);
}

SIM_EXPORT int simvisa_open_find_lists(void)
{
    return countSessions(true);
}

// The resource names of the open instrument sessions, one a line.
SIM_EXPORT size_t simvisa_open_instruments(char *buf, size_t size)
{
    World &w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    std::string names;
    for (const auto &s : w.sessions)
        if (s.second.kind == Kind::Instr)
            names += s.second.instrument->config.resource + "\n";
    return copyOut(names, buf, size);
}

SIM_EXPORT size_t simvisa_log(char *buf, size_t size)
{
    World &w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    return copyOut(w.log, buf, size);
}

// Benchmarks turn the call log off so that it neither grows nor costs.
SIM_EXPORT void simvisa_set_logging(int on)
{
    World &w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.logging = on != 0;
}

SIM_EXPORT void simvisa_clear_log(void)
{
    World &w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.log.clear();
}

// Closes every session, forgets every instrument's state and call count, and reads the
// configuration again.
SIM_EXPORT void simvisa_reset(void)
{
    World &w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.sessions.clear();
    w.instruments.clear();
    w.byName.clear();
    w.callCounts.clear();
    w.log.clear();
    w.configRead = false;
    readConfig(w);
}

// The position the switch stands in now (0 off, 1 port 1, 2 port 2), or -1 when no such instrument
// is present; and whether its pulse mode runs.
SIM_EXPORT int simvisa_position(const char *resource)
{
    World &w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    const std::shared_ptr<Instrument> i = instrumentNamed(w, resource ? resource : "");
    if (!i)
        return -1;
    return int(i->positionNow());
}

SIM_EXPORT int simvisa_pulsing(const char *resource)
{
    World &w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    const std::shared_ptr<Instrument> i = instrumentNamed(w, resource ? resource : "");
    if (!i)
        return -1;
    return i->pulsing ? int(i->pulseMs) : 0;
}
