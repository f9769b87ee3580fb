// A VISA library that lacks viFindNext: it must not be used.
#include "visa/VisaTypes.h"

#ifdef _WIN32
#define EXPORT extern "C" __declspec(dllexport)
#else
#define EXPORT extern "C" __attribute__((visibility("default")))
#endif

EXPORT ViStatus viOpenDefaultRM(ViSession *rm)
{
    *rm = 1;
    return 0;
}
EXPORT ViStatus viFindRsrc(ViSession, const char *, ViFindList *, ViUInt32 *, char *)
{
    return 0;
}
EXPORT ViStatus viOpen(ViSession, const char *, ViAccessMode, ViUInt32, ViSession *)
{
    return 0;
}
EXPORT ViStatus viClose(ViObject)
{
    return 0;
}
EXPORT ViStatus viRead(ViSession, unsigned char *, ViUInt32, ViUInt32 *)
{
    return 0;
}
EXPORT ViStatus viWrite(ViSession, const unsigned char *, ViUInt32, ViUInt32 *)
{
    return 0;
}
