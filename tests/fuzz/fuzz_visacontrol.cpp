// Fuzzes VisaControl reading replies from the simulated switch: the input is the instrument's reply
// to "*IDN?" and to "SWITCH:STATE?".
#include "instrument/SwitchCommands.h"
#include "instrument/VisaControl.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <dlfcn.h>
#include <unistd.h>

namespace {
std::string configFile;
void (*simReset)() = nullptr;
int (*simOpenSessions)() = nullptr;

std::string hexEscaped(const uint8_t *data, size_t size)
{
    std::string out = "\"";
    char buf[8];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(buf, sizeof buf, "\\x%02X", data[i]);
        out += buf;
    }
    return out + "\"";
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv("RQ4076_VISA_LIBRARY", RQ4076_SIM_PATH, 1);
    configFile = "/tmp/rq4076-fuzz-" + std::to_string(getpid()) + ".conf";
    setenv("RQ4076_SIM_CONFIG", configFile.c_str(), 1);
    void *sim = dlopen(RQ4076_SIM_PATH, RTLD_NOW);
    simReset = reinterpret_cast<void (*)()>(dlsym(sim, "simvisa_reset"));
    simOpenSessions = reinterpret_cast<int (*)()>(dlsym(sim, "simvisa_open_sessions"));
    return simReset && simOpenSessions ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const size_t split = size > 0 ? data[0] % (size + 1) : 0;
    FILE *f = std::fopen(configFile.c_str(), "w");
    if (!f)
        return 0;
    std::fprintf(f, "[instrument]\nresource = USB0::0x1A2B::0x4076::F1::INSTR\ntimeout-ms = 0\n"
                    "reply *IDN? = %s\nreply SWITCH:STATE? = %s\n",
                 hexEscaped(data, split).c_str(), hexEscaped(data + split, size - split).c_str());
    std::fclose(f);
    simReset();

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
