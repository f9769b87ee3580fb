// Fuzzes VisaControl reading replies from the simulated switch: the input is the instrument's reply
// to "*IDN?" and to "SWITCH:STATE?".
#include "instrument/SwitchCommands.h"
#include "instrument/VisaControl.h"
#include "sim/SimHooks.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <dlfcn.h>

namespace {
decltype(&simvisa_set_config) simSetConfig = nullptr;
decltype(&simvisa_reset) simReset = nullptr;
decltype(&simvisa_open_sessions) simOpenSessions = nullptr;

std::string hexEscaped(const uint8_t *data, size_t size)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (size_t i = 0; i < size; ++i) {
        out += "\\x";
        out += hex[data[i] >> 4];
        out += hex[data[i] & 15];
    }
    return out + "\"";
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv("RQ4076_VISA_LIBRARY", RQ4076_SIM_PATH, 1);
    unsetenv("RQ4076_SIM_LOG");
    void *sim = dlopen(RQ4076_SIM_PATH, RTLD_NOW);
    simSetConfig = reinterpret_cast<decltype(simSetConfig)>(dlsym(sim, "simvisa_set_config"));
    simReset = reinterpret_cast<decltype(simReset)>(dlsym(sim, "simvisa_reset"));
    simOpenSessions = reinterpret_cast<decltype(simOpenSessions)>(dlsym(sim, "simvisa_open_sessions"));
    if (!simSetConfig || !simReset || !simOpenSessions)
        return 1;
    simReset();
    reinterpret_cast<decltype(&simvisa_set_logging)>(dlsym(sim, "simvisa_set_logging"))(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const size_t split = size > 0 ? data[0] % (size + 1) : 0;
    const std::string config = "[instrument]\nresource = USB0::0x1A2B::0x4076::F1::INSTR\ntimeout-ms = 0\n"
                               "reply *IDN? = " +
                               hexEscaped(data, split) + "\nreply SWITCH:STATE? = " +
                               hexEscaped(data + split, size - split) + "\n";
    // The same instrument each time, only its replies change: no reset needed between inputs.
    simSetConfig(config.c_str());

    VisaControl control;
    QStringList lines;
    control.findDevices(lines);
    if (simOpenSessions() != 0)
        std::abort();
    const QString line = lines.isEmpty() ? QString() : lines.first();
    if (control.openDevice(line) == 0) {
        control.writeCommand(QLatin1String(commands::queryState));
        QString text;
        if (control.readResponse(text) == 0)
            commands::stateFromReply(text);
    }
    control.closeDevice();
    if (simOpenSessions() != 0)
        std::abort();
    return 0;
}
