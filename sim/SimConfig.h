// The simulated instruments' description, read from a small text file.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace sim {

enum Position { Off = 0, Port1 = 1, Port2 = 2 };

struct InstrumentConfig
{
    std::string resource;                              // VISA resource name
    std::string idn = "RQ Switches RQ4076 SN0000 1.0"; // identification line; the reply is this plus "\n"
    std::map<std::string, std::string> replies;        // raw reply bytes by query ("*IDN?", "SWITCH:STATE?")
    std::vector<std::string> silentQueries;            // queries given no answer at all
    std::vector<std::string> failingCommands;          // commands whose write fails
    Position position = Off;                           // position when the instrument first appears
    unsigned latencyMs = 0;                            // added to every open, write and read
    unsigned timeoutMs = 2000;                         // a read with nothing to answer waits this long
    bool failOpen = false;                             // viOpen fails
    bool silent = false;                               // "*IDN?" gets no answer
    bool failWrite = false;                            // viWrite fails
    bool failRead = false;                             // viRead fails
};

// One VISA call made to fail: the n-th call (counted from 1 since the configuration was first read)
// to the named function returns `status`, or, for viRead given "timeout", waits and times out.
struct CallFault
{
    std::string function;
    unsigned long occurrence = 0;
    long status = 0;
};

struct Config
{
    bool managerFails = false;        // viOpenDefaultRM fails
    bool emptySearchSucceeds = false; // a search that matches nothing gives count 0 instead of an error
    bool memoryLog = true;            // the call log is kept in memory for the test hooks
    std::vector<InstrumentConfig> instruments;
    std::vector<CallFault> faults;
    std::vector<std::string> errors; // lines that could not be understood
};

// Two switches, used when no configuration file is named.
Config defaultConfig();

Config parseConfig(const std::string &text);

} // namespace sim
