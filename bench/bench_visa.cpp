// The panel's own cost beside the VISA calls it makes, on the simulated switches at zero latency.

#include "instrument/SwitchCommands.h"
#include "instrument/VisaControl.h"
#include "sim/SimHooks.h"
#include "visa/VisaTypes.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <unistd.h>

namespace {

// The simulator, opened directly for the raw calls and for describing the instruments.
struct Sim
{
    void *handle = nullptr;
    ViOpenDefaultRMFn openDefaultRM = nullptr;
    ViOpenFn open = nullptr;
    ViCloseFn close = nullptr;
    ViReadFn read = nullptr;
    ViWriteFn write = nullptr;
    decltype(&simvisa_reset) reset = nullptr;
    decltype(&simvisa_set_logging) setLogging = nullptr;
    decltype(&simvisa_set_config) setConfig = nullptr;

    Sim()
    {
        // An unset variable and a library that fails to load end the same way, with exit code 2.
        // RTLD_NOW makes unresolved symbols fail here and not in the middle of a timed call.
        const char *path = std::getenv("RQ4076_VISA_LIBRARY");
        handle = path ? dlopen(path, RTLD_NOW) : nullptr;
        if (!handle) {
            std::fprintf(stderr, "RQ4076_VISA_LIBRARY must name the simulator\n");
            std::exit(2);
        }
        // The names are looked up once, so the raw benchmarks call through plain pointers and no
        // lookup falls inside a timed loop.
        openDefaultRM = reinterpret_cast<ViOpenDefaultRMFn>(dlsym(handle, "viOpenDefaultRM"));
        open = reinterpret_cast<ViOpenFn>(dlsym(handle, "viOpen"));
        close = reinterpret_cast<ViCloseFn>(dlsym(handle, "viClose"));
        read = reinterpret_cast<ViReadFn>(dlsym(handle, "viRead"));
        write = reinterpret_cast<ViWriteFn>(dlsym(handle, "viWrite"));
        reset = reinterpret_cast<decltype(reset)>(dlsym(handle, "simvisa_reset"));
        setLogging = reinterpret_cast<decltype(setLogging)>(dlsym(handle, "simvisa_set_logging"));
        setConfig = reinterpret_cast<decltype(setConfig)>(dlsym(handle, "simvisa_set_config"));
        unsetenv("RQ4076_SIM_LOG");
    }

    // n switches, all answering at once; the last one is "RQ Switches RQ4076 SN<n>".
    void instruments(int n)
    {
        std::string text;
        char section[160];
        for (int i = 1; i <= n; ++i) {
            // With a four-digit number a section is 113 characters, so it fits the 160-byte
            // buffer. The number is padded to four digits: i = 7 gives SN0007 in both the resource
            // and the identification.
            std::snprintf(section, sizeof section,
                          "[instrument]\nresource = USB0::0x1A2B::0x4076::SN%04d::INSTR\n"
                          "idn = RQ Switches RQ4076 SN%04d 1.0\nposition = PORT1\n",
                          i, i);
            text += section;
        }
        // This changes state that the whole process shares, so each benchmark calls instruments()
        // before it opens anything, and sessions from an earlier benchmark must be closed by then.
        setConfig(text.c_str());
        reset();
        setLogging(0);
    }
};

// The simulator is loaded at the first call, not at program start, so listing the benchmarks works
// without the environment variable. The panel benchmarks set up their instruments here and then
// open them through VisaControl, so both must reach the same loaded library.
Sim &sim()
{
    static Sim s;
    return s;
}

// This must match the resource that instruments() writes for i = 1.
const char *const firstResource = "USB0::0x1A2B::0x4076::SN0001::INSTR";

void rawCommand(benchmark::State &state)
{
    Sim &s = sim();
    s.instruments(1);
    ViSession rm = 0, vi = 0;
    s.openDefaultRM(&rm);
    s.open(rm, firstResource, 0, 0, &vi);
    const char *command = commands::setOff;
    // The length is taken before the loop, so an iteration holds just the library's write. That
    // makes this the baseline for panelCommand.
    const ViUInt32 length = ViUInt32(std::strlen(command));
    ViUInt32 count = 0;
    for (auto _ : state) {
        const ViStatus st = s.write(vi, reinterpret_cast<const unsigned char *>(command), length, &count);
        benchmark::DoNotOptimize(st);
    }
    s.close(rm);
}

// Sends the same command as rawCommand through VisaControl; the difference between the two times
// is the panel's share. The QString is built before the loop, so its construction is not counted.
void panelCommand(benchmark::State &state)
{
    sim().instruments(1);
    VisaControl control;
    control.openDevice(QStringLiteral("RQ Switches RQ4076 SN0001"));
    const QString command = QLatin1String(commands::setOff);
    for (auto _ : state)
        benchmark::DoNotOptimize(control.writeCommand(command));
    control.closeDevice();
}

void rawQuery(benchmark::State &state)
{
    Sim &s = sim();
    s.instruments(1);
    ViSession rm = 0, vi = 0;
    s.openDefaultRM(&rm);
    s.open(rm, firstResource, 0, 0, &vi);
    const char *query = commands::queryState;
    const ViUInt32 length = ViUInt32(std::strlen(query));
    unsigned char buffer[100];
    ViUInt32 count = 0;
    for (auto _ : state) {
        // Each query is followed by its read, so no reply is left waiting when the next iteration
        // writes.
        s.write(vi, reinterpret_cast<const unsigned char *>(query), length, &count);
        const ViStatus st = s.read(vi, buffer, sizeof buffer, &count);
        benchmark::DoNotOptimize(st);
        benchmark::DoNotOptimize(buffer);
    }
    s.close(rm);
}

void panelQuery(benchmark::State &state)
{
    sim().instruments(1);
    VisaControl control;
    control.openDevice(QStringLiteral("RQ Switches RQ4076 SN0001"));
    const QString query = QLatin1String(commands::queryState);
    // The same string takes every reply, as the raw benchmark reuses its buffer.
    QString reply;
    for (auto _ : state) {
        control.writeCommand(query);
        benchmark::DoNotOptimize(control.readResponse(reply));
    }
    control.closeDevice();
}

void findDevices(benchmark::State &state)
{
    const int n = int(state.range(0));
    sim().instruments(n);
    VisaControl control;
    for (auto _ : state) {
        QStringList lines;
        control.findDevices(lines);
        // A search that misses instruments would look faster than it is, so a wrong count marks
        // the run as failed. The list is new in each iteration, which keeps the count from adding
        // up.
        if (lines.size() != n)
            state.SkipWithError("not every instrument was listed");
    }
    state.SetComplexityN(n);
}

// The worst case: the wanted switch is the last in search order.
void openDevice(benchmark::State &state)
{
    const int n = int(state.range(0));
    sim().instruments(n);
    VisaControl control;
    // The padding has to agree with the %04d in instruments(): n = 16 gives SN0016, the last
    // section written.
    const QString last = QStringLiteral("RQ Switches RQ4076 SN%1").arg(n, 4, 10, QLatin1Char('0'));
    for (auto _ : state) {
        if (control.openDevice(last) != 0)
            state.SkipWithError("the last switch did not open");
        // Closing is part of the measured time, because the next iteration must start without an
        // open device.
        control.closeDevice();
    }
    state.SetComplexityN(n);
}

} // namespace

BENCHMARK(rawCommand);
BENCHMARK(panelCommand);
BENCHMARK(rawQuery);
BENCHMARK(panelQuery);
// The four sizes, with the n passed to SetComplexityN, let the library fit the times to a straight
// line.
BENCHMARK(findDevices)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(openDevice)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
