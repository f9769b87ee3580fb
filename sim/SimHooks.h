// The simulated VISA library's hooks for tests, benchmarks and fuzz targets: what happened, what is
// still open, and the switches' state. Callers resolve them by name from the loaded library (the same
// one the program under test loads), e.g. as decltype(&simvisa_reset).
#pragma once

#include <stddef.h>

#if !defined(RQ4076_SIM_BUILD)
#define SIMVISA_EXPORT extern "C"
#elif defined(_WIN32)
#define SIMVISA_EXPORT extern "C" __declspec(dllexport)
#else
#define SIMVISA_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// Resource-manager and instrument sessions still open; find lists, which go with their manager
// session, are counted apart.
SIMVISA_EXPORT int simvisa_open_sessions(void);
SIMVISA_EXPORT int simvisa_open_find_lists(void);

// The text hooks copy out a NUL-terminated string and return its full length; (nullptr, 0) asks the
// length. The resource names of the open instrument sessions, one a line:
SIMVISA_EXPORT size_t simvisa_open_instruments(char *buf, size_t size);
// The call log: "function arguments -> status" a line, bytes written as sim/Escape.h does.
SIMVISA_EXPORT size_t simvisa_log(char *buf, size_t size);

// Benchmarks turn the call log off so that it neither grows nor costs.
SIMVISA_EXPORT void simvisa_set_logging(int on);
SIMVISA_EXPORT void simvisa_clear_log(void);

// Closes every session, forgets every instrument's state and call count, and reads the
// configuration again.
SIMVISA_EXPORT void simvisa_reset(void);
// The configuration as text, used from now on instead of RQ4076_SIM_CONFIG's file; nullptr goes back
// to the file. Like rewriting the file: instruments taken out are unplugged, the rest keep their state.
SIMVISA_EXPORT void simvisa_set_config(const char *text);

// The position a switch stands in now (0 off, 1 port 1, 2 port 2); its pulse period in milliseconds
// while the pulse mode runs, else 0. Both -1 when no such instrument is present.
SIMVISA_EXPORT int simvisa_position(const char *resource);
SIMVISA_EXPORT int simvisa_pulsing(const char *resource);
