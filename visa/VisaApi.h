// The VISA entry points as our own VISA libraries export them, for programs that link one directly
// (tests and benchmarks of the usbtmc library). The panel itself loads VISA at run time instead.
#pragma once

#include "VisaTypes.h"

extern "C" {
ViStatus RQ_VISA_CALL viOpenDefaultRM(ViSession *rm);
ViStatus RQ_VISA_CALL viFindRsrc(ViSession rm, const char *expr, ViFindList *list, ViUInt32 *count,
                                 char *desc);
ViStatus RQ_VISA_CALL viFindNext(ViFindList list, char *desc);
ViStatus RQ_VISA_CALL viOpen(ViSession rm, const char *name, ViAccessMode mode, ViUInt32 timeoutMs,
                             ViSession *vi);
ViStatus RQ_VISA_CALL viClose(ViObject obj);
ViStatus RQ_VISA_CALL viRead(ViSession vi, unsigned char *buf, ViUInt32 count, ViUInt32 *retCount);
ViStatus RQ_VISA_CALL viWrite(ViSession vi, const unsigned char *buf, ViUInt32 count, ViUInt32 *retCount);
ViStatus RQ_VISA_CALL viGetAttribute(ViObject vi, ViAttr attr, void *value);
ViStatus RQ_VISA_CALL viSetAttribute(ViObject vi, ViAttr attr, ViAttrState value);
ViStatus RQ_VISA_CALL viParseRsrcEx(ViSession rm, const char *name, ViUInt16 *intfType, ViUInt16 *intfNum,
                                    char *rsrcClass, char *expandedName, char *alias);
ViStatus RQ_VISA_CALL viStatusDesc(ViObject vi, ViStatus status, char *desc);
ViStatus RQ_VISA_CALL viClear(ViSession vi);
}
