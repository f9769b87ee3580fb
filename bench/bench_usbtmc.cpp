// Our usbtmc VISA library beside raw system calls on the same fake usbtmc node (served through FUSE):
// the library's own cost against the device's.
//   bench_usbtmc <fakeusbtmc> [benchmark options]

#include "visa/VisaApi.h"

#include <benchmark/benchmark.h>

#include <linux/usb/tmc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::string root;
const char query[] = "SWITCH:STATE?\n";

void rawQuery(benchmark::State &state)
{
    const int fd = open((root + "/dev/usbtmc0").c_str(), O_RDWR);
    char buf[100];
    for (auto _ : state) {
        if (write(fd, query, sizeof query - 1) < 0 || read(fd, buf, sizeof buf) <= 0)
            state.SkipWithError("raw query failed");
    }
    close(fd);
}

// What a correct reader of today's driver must do at least: also ask whether the transfer ended the message.
void rawQueryWithEnd(benchmark::State &state)
{
    const int fd = open((root + "/dev/usbtmc0").c_str(), O_RDWR);
    char buf[100];
    for (auto _ : state) {
        __u8 attr = 0;
        if (write(fd, query, sizeof query - 1) < 0 || read(fd, buf, sizeof buf) <= 0 ||
            ioctl(fd, USBTMC_IOCTL_MSG_IN_ATTR, &attr) < 0)
            state.SkipWithError("raw query failed");
    }
    close(fd);
}

void libraryQuery(benchmark::State &state)
{
    ViSession rm = 0, vi = 0;
    viOpenDefaultRM(&rm);
    if (viOpen(rm, "USB0::0x1A2B::0x4076::SN0001::INSTR", 0, 0, &vi) < 0)
        state.SkipWithError("viOpen failed");
    unsigned char buf[100];
    ViUInt32 n = 0;
    for (auto _ : state) {
        if (viWrite(vi, reinterpret_cast<const unsigned char *>(query), sizeof query - 1, &n) < 0 ||
            viRead(vi, buf, sizeof buf, &n) < 0)
            state.SkipWithError("query failed");
    }
    viClose(rm);
}

// From a read that times out (200 ms) to the next good reply, on a device that takes any bTag in an
// abort (where the driver's ABORT_BULK_IN would drain for 300 ms more).
void timeoutToNextReply(benchmark::State &state)
{
    ViSession rm = 0, vi = 0;
    viOpenDefaultRM(&rm);
    if (viOpen(rm, "USB0::0x1A2B::0x4076::SN0002::INSTR", 0, 0, &vi) < 0)
        state.SkipWithError("viOpen failed");
    viSetAttribute(vi, visa::VI_ATTR_TMO_VALUE, 200);
    const char silent[] = "SWITCH:STATE PORT1\n"; // answers nothing
    unsigned char buf[100];
    ViUInt32 n = 0;
    for (auto _ : state) {
        if (viWrite(vi, reinterpret_cast<const unsigned char *>(silent), sizeof silent - 1, &n) < 0 ||
            viRead(vi, buf, sizeof buf, &n) != visa::VI_ERROR_TMO ||
            viWrite(vi, reinterpret_cast<const unsigned char *>(query), sizeof query - 1, &n) < 0 ||
            viRead(vi, buf, sizeof buf, &n) < 0)
            state.SkipWithError("no time-out, or no reply after it");
    }
    viClose(rm);
}

BENCHMARK(rawQuery)->UseRealTime();
BENCHMARK(rawQueryWithEnd)->UseRealTime();
BENCHMARK(libraryQuery)->UseRealTime();
BENCHMARK(timeoutToNextReply)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_usbtmc <fakeusbtmc> [benchmark options]\n");
        return 2;
    }
    char dir[] = "/tmp/rq4076-bench-usbtmcXXXXXX";
    root = mkdtemp(dir);
    const std::string script = root + "/script";
    if (FILE *f = std::fopen(script.c_str(), "w")) {
        std::fputs("[usbtmc0]\nserial = SN0001\nposition = PORT1\n"
                   "[usbtmc1]\nserial = SN0002\nposition = PORT1\nabort = ignores\n",
                   f);
        std::fclose(f);
    }
    const pid_t fake = fork();
    if (fake == 0) {
        execl(argv[1], argv[1], root.c_str(), script.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    struct stat st;
    for (int i = 0; i < 500 && stat((root + "/dev/log").c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    setenv("RQ4076_USBTMC_ROOT", root.c_str(), 1);
    argv[1] = argv[0];
    int count = argc - 1;
    benchmark::Initialize(&count, argv + 1);
    benchmark::RunSpecifiedBenchmarks();
    kill(fake, SIGTERM);
    waitpid(fake, nullptr, 0);
    std::string cleanup = "rm -rf '" + root + "'";
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
