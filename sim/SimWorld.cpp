/*
 * Keeps the simulated world: it turns the configuration into instruments, finds sessions and
 * instruments, times injected faults and writes the call log. The functions here take no lock, so
 * callers must hold World::mutex while they use the world. Sessions share ownership of their
 * instruments, so one dropped from the configuration lives on, marked absent, until its last
 * session closes.
 */
#include "SimWorld.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sim {

World &world()
{
    static World *w = new World;
    return *w;
}

std::string upper(std::string s)
{
    for (char &c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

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
        // The count tells an interface number from a serial number of 0.
        // "USB0::1::2::SN::0::INSTR" has five separators and loses its "::0";
        // "USB0::1::2::0::INSTR" has four and stays whole.
        if (count == 5)
            u.erase(u.size() - suffix.size(), 3);
    }
    return u;
}

std::shared_ptr<Instrument> World::instrumentNamed(const std::string &resource) const
{
    const auto it = byName.find(canonicalName(resource));
    return it != byName.end() ? it->second : nullptr;
}

void World::record(const std::string &line)
{
    if (logging && config.memoryLog) {
        log += line;
        log += '\n';
    }
    // The file does not depend on the logging switch. It is opened and closed for each line, so a
    // line is written out before the call returns; if it can't be opened, the line is dropped.
    if (!logFile.empty()) {
        if (FILE *f = std::fopen(logFile.c_str(), "a")) {
            std::fputs(line.c_str(), f);
            std::fputc('\n', f);
            std::fclose(f);
        }
    }
}

void World::closeSession(ViSession handle)
{
    auto it = sessions.find(handle);
    if (it == sessions.end())
        return;
    if (it->second.kind == Kind::Manager) {
        // The handles are gathered first, since erasing sessions while looping over the map would
        // invalidate the iterator.
        std::vector<ViSession> children;
        for (const auto &s : sessions)
            if (s.second.parent == handle)
                children.push_back(s.first);
        for (ViSession c : children)
            closeSession(c);
    }
    sessions.erase(handle);
}

// A handle of another kind is treated like an unknown one. The pointer holds until that session is
// erased; adding other sessions to the map doesn't move it.
Session *World::find(ViSession handle, Kind kind)
{
    auto it = sessions.find(handle);
    if (it == sessions.end() || it->second.kind != kind)
        return nullptr;
    return &it->second;
}

void World::readConfig()
{
    // Read before the early return below, so a new log file name takes effect even when the
    // configuration is unchanged.
    const char *logName = std::getenv("RQ4076_SIM_LOG");
    logFile = logName ? logName : "";

    // The text, and whether it is the same as last time: then nothing was plugged or unplugged.
    const char *file = std::getenv("RQ4076_SIM_CONFIG");
    const bool fromFile = !configText && file && *file;
    std::string text;
    if (configText) {
        text = *configText;
    } else if (fromFile) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream contents;
        if (in)
            contents << in.rdbuf();
        // An unreadable file lists nothing: every instrument unplugged.
        text = contents.str();
    }
    // An empty configuration and the built-in one both leave the text empty; this flag keeps them
    // apart.
    const bool builtIn = !configText && !fromFile;
    if (configRead && text == lastText && builtIn == lastBuiltIn)
        return;
    if (!parsed || text != lastText || builtIn != lastBuiltIn)
        parsed = builtIn ? defaultConfig() : parseConfig(text);
    // Errors are printed on the first read and after a reset, not at each later change of the
    // file.
    if (fromFile && !configRead)
        for (const std::string &e : parsed->errors)
            std::fprintf(stderr, "rq4076 simulator: %s: %s\n", file, e.c_str());
    lastText = text;
    lastBuiltIn = builtIn;
    configRead = true;
    const Config &next = *parsed;

    // Instruments are known by their canonical names.
    for (const auto &old : instruments)
        old->present = false;
    std::vector<std::shared_ptr<Instrument>> nextInstruments;
    std::unordered_map<std::string, std::shared_ptr<Instrument>> nextByName;
    for (const InstrumentConfig &ic : next.instruments) {
        const std::string name = canonicalName(ic.resource);
        // A known instrument takes the new settings but keeps its model, so a changed starting
        // position has no effect on it. One that was taken out and comes back is a new object; its
        // old sessions stay disconnected.
        auto old = byName.find(name);
        std::shared_ptr<Instrument> inst = old != byName.end() ? old->second : nullptr;
        if (!inst) {
            inst = std::make_shared<Instrument>();
            inst->model = SwitchModel(ic.position);
        }
        inst->config = ic;
        inst->present = true;
        nextInstruments.push_back(inst);
        nextByName[name] = inst;
    }
    instruments = nextInstruments;
    byName = nextByName;
    config = next;
}

void World::reset()
{
    sessions.clear();
    instruments.clear();
    byName.clear();
    callCounts.clear();
    log.clear();
    // Makes readConfig rebuild the instruments even if the text is the same. nextHandle is left
    // alone, so old handles stay invalid.
    configRead = false;
    readConfig();
}

bool World::injectedFault(const char *function, ViStatus &status)
{
    // Each call that asks is counted, whether a fault is due or not, starting at 1: occurrence 2
    // for viRead hits the second viRead since the reset.
    const unsigned long n = ++callCounts[function];
    for (const CallFault &f : config.faults)
        if (f.function == function && f.occurrence == n) {
            status = ViStatus(f.status);
            return true;
        }
    return false;
}

} // namespace sim
