// Which VISA library the panel loads on this machine, and the USB instruments it answers for:
//   visaprobe
// Uses the panel's own loader, so it takes the same library (RQ4076_VISA_LIBRARY, or the platform's).

#include "instrument/VisaLibrary.h"

#include <cstdio>
#include <cstring>

int main()
{
    const VisaLibrary library;
    if (!library.isLoaded()) {
        std::puts("No usable VISA library. Tried:");
        for (const std::string &file : VisaLibrary::defaultCandidates())
            std::printf("    %s\n", file.c_str());
        return 1;
    }
    std::printf("VISA library: %s\n", library.path().c_str());
    const VisaFunctions &visa = library.functions();
    ViSession rm = 0;
    if (visa.openDefaultRM(&rm) < 0) {
        std::puts("The resource manager cannot be opened.");
        return 1;
    }
    ViFindList list = 0;
    ViUInt32 count = 0;
    char name[visa::VI_FIND_BUFLEN] = {};
    const ViStatus found = visa.findRsrc(rm, "USB?*INSTR", &list, &count, name);
    if (found < 0 || count == 0)
        std::puts("No USB instruments.");
    for (ViUInt32 i = 0; found >= 0 && i < count; ++i) {
        if (i > 0 && visa.findNext(list, name) < 0)
            break;
        ViSession vi = 0;
        unsigned char reply[101] = {};
        ViUInt32 n = 0;
        const unsigned char idn[] = "*IDN?\n";
        if (visa.open(rm, name, visa::VI_NO_LOCK, 0, &vi) < 0) {
            std::printf("%s: cannot be opened\n", name);
            continue;
        }
        if (visa.write(vi, idn, 6, &n) < 0 || visa.read(vi, reply, 100, &n) < 0) {
            std::printf("%s: does not answer *IDN?\n", name);
        } else {
            reply[n < 100 ? n : 100] = '\0';
            char *end = std::strchr(reinterpret_cast<char *>(reply), '\n');
            if (end)
                *end = '\0';
            std::printf("%s: %s\n", name, reinterpret_cast<char *>(reply));
        }
        visa.close(vi);
    }
    visa.close(rm);
    return 0;
}
