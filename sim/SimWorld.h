// The simulator's state behind the exported functions: the instruments as configured, the open
// sessions, the call counts that faults are timed by, and the call log.
#pragma once

#include "SimConfig.h"
#include "SwitchModel.h"
#include "visa/ResourceExpression.h"
#include "visa/VisaTypes.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim {

struct Instrument
{
    InstrumentConfig config;
    SwitchModel model;
    bool present = true;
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
    Config config;
    bool configRead = false;
    std::optional<std::string> configText; // set by a test hook; otherwise RQ4076_SIM_CONFIG is read
    std::string lastText;                  // the configuration text read last, and what it gave
    bool lastBuiltIn = false;
    std::optional<Config> parsed;
    std::vector<std::shared_ptr<Instrument>> instruments;                // in search order
    std::unordered_map<std::string, std::shared_ptr<Instrument>> byName; // by canonical name
    std::optional<std::pair<std::string, visa::ResourceExpression>> lastSearch;
    std::map<ViSession, Session> sessions;
    ViSession nextHandle = 0x100;
    std::map<std::string, unsigned long> callCounts;
    std::string log;
    bool logging = true;
    std::string logFile;

    // Reads the configuration again: instruments taken out are unplugged and their sessions lose the
    // connection; those still there keep their state.
    void readConfig();
    // Forgets every session, instrument state, call count and log line, and reads the configuration.
    void reset();
    void closeSession(ViSession handle);
    Session *find(ViSession handle, Kind kind);
    std::shared_ptr<Instrument> instrumentNamed(const std::string &resource) const;
    // Whether a fault named in the configuration is due for this call (counted per function).
    bool injectedFault(const char *function, ViStatus &status);
    bool wantsLog() const { return (logging && config.memoryLog) || !logFile.empty(); }
    void record(const std::string &line);
};

// The one simulated world of this process; never destroyed, since calls may come during exit.
World &world();

// USB names may carry the interface number before "INSTR": both forms name the same instrument.
std::string canonicalName(const std::string &name);
std::string upper(std::string s);

} // namespace sim
