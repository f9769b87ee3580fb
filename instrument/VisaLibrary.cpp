#include "VisaLibrary.h"

#include <cstdlib>
#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

ViStatus RQ_VISA_CALL missingOpenDefaultRM(ViSession *rm)
{
    if (rm)
        *rm = 0;
    return visa::VI_ERROR_SYSTEM_ERROR;
}
ViStatus RQ_VISA_CALL missingFindRsrc(ViSession, const char *, ViFindList *, ViUInt32 *, char *)
{
    return visa::VI_ERROR_SYSTEM_ERROR;
}
ViStatus RQ_VISA_CALL missingFindNext(ViFindList, char *)
{
    return visa::VI_ERROR_SYSTEM_ERROR;
}
ViStatus RQ_VISA_CALL missingOpen(ViSession, const char *, ViAccessMode, ViUInt32, ViSession *)
{
    return visa::VI_ERROR_SYSTEM_ERROR;
}
ViStatus RQ_VISA_CALL missingClose(ViObject)
{
    return visa::VI_ERROR_SYSTEM_ERROR;
}
ViStatus RQ_VISA_CALL missingRead(ViSession, unsigned char *, ViUInt32, ViUInt32 *retCount)
{
    if (retCount)
        *retCount = 0;
    return visa::VI_ERROR_SYSTEM_ERROR;
}
ViStatus RQ_VISA_CALL missingWrite(ViSession, const unsigned char *, ViUInt32, ViUInt32 *retCount)
{
    if (retCount)
        *retCount = 0;
    return visa::VI_ERROR_SYSTEM_ERROR;
}

const VisaFunctions missingFunctions = {missingOpenDefaultRM, missingFindRsrc, missingFindNext, missingOpen,
                                        missingClose,         missingRead,     missingWrite};

#ifdef _WIN32
using Handle = HMODULE;

Handle openLibrary(const std::string &file)
{
    // No "library not found" or "bad image" dialog; only the named file, never a search of the
    // application or the current directory.
    DWORD oldMode = 0;
    SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &oldMode);
    const std::wstring wide = std::filesystem::path(file).wstring();
    Handle h = LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    SetThreadErrorMode(oldMode, nullptr);
    return h;
}
void *symbol(Handle h, const char *name)
{
    return reinterpret_cast<void *>(GetProcAddress(h, name));
}
void closeLibrary(Handle h)
{
    FreeLibrary(h);
}
#else
using Handle = void *;

Handle openLibrary(const std::string &file)
{
    return dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
}
void *symbol(Handle h, const char *name)
{
    return dlsym(h, name);
}
void closeLibrary(Handle h)
{
    dlclose(h);
}
#endif

template <typename Fn> bool resolve(Handle h, const char *name, Fn &fn)
{
    fn = reinterpret_cast<Fn>(symbol(h, name));
    return fn != nullptr;
}

} // namespace

VisaLibrary::VisaLibrary() : VisaLibrary(defaultCandidates()) {}

VisaLibrary::VisaLibrary(const std::vector<std::string> &candidates) : fns(missingFunctions)
{
    load(candidates);
}

std::vector<std::string> VisaLibrary::defaultCandidates()
{
    if (const char *chosen = std::getenv("RQ4076_VISA_LIBRARY")) {
        // An explicit choice is that file and nothing else; a bare name is taken as a file here,
        // never looked up on the library path.
        std::error_code ec;
        const std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(chosen), ec);
        return {ec ? std::string(chosen) : p.string()};
    }
#if defined(_WIN32)
    wchar_t dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return {};
    return {(std::filesystem::path(dir) / L"visa32.dll").string()};
#elif defined(__APPLE__)
    return {"/Library/Frameworks/VISA.framework/VISA",
            "/Library/Frameworks/RsVisa.framework/Versions/Current/RsVisa"};
#else
    std::vector<std::string> files = {"libvisa.so.7",
                                      "libvisa.so",
                                      "libiovisa.so",
                                      "librsvisa.so",
                                      "/usr/lib/librsvisa.so",
                                      "/usr/lib64/librsvisa.so",
                                      "/opt/keysight/iolibs/libktvisa32.so",
                                      "/usr/local/vxipnp/linux/lib64/libvisa.so",
                                      "/usr/local/vxipnp/linux/lib/libvisa.so"};
#if defined(__linux__)
    // Then our own VISA on the kernel's usbtmc driver, by absolute path only: the copy beside the
    // program (a build tree), then the installed one.
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && program.is_absolute())
        files.push_back((program.parent_path() / "librq4076usbtmc.so").string());
#ifdef RQ4076_INSTALLED_USBTMC
    files.push_back(RQ4076_INSTALLED_USBTMC);
#endif
#endif
    return files;
#endif
}

void VisaLibrary::load(const std::vector<std::string> &candidates)
{
    for (const std::string &file : candidates) {
        Handle h = openLibrary(file);
        if (!h)
            continue;
        VisaFunctions f{};
        const bool complete = resolve(h, "viOpenDefaultRM", f.openDefaultRM) &&
                              resolve(h, "viFindRsrc", f.findRsrc) && resolve(h, "viFindNext", f.findNext) &&
                              resolve(h, "viOpen", f.open) && resolve(h, "viClose", f.close) &&
                              resolve(h, "viRead", f.read) && resolve(h, "viWrite", f.write);
        if (!complete) {
            closeLibrary(h);
            continue;
        }
        // A loaded VISA stays loaded for the life of the process: vendor libraries start threads of
        // their own and do not all survive being unloaded.
        fns = f;
        loadedPath = file;
        return;
    }
}
