// The few VISA types, status values and entry points this program uses, declared with fixed widths.
#pragma once

#include <cstdint>

using ViStatus = std::int32_t;
using ViUInt32 = std::uint32_t;
using ViUInt16 = std::uint16_t;
using ViSession = std::uint32_t;
using ViObject = std::uint32_t;
using ViFindList = std::uint32_t;
using ViAccessMode = std::uint32_t;
using ViAttr = std::uint32_t;
using ViEventType = std::uint32_t;
using ViUInt8 = std::uint8_t;
using ViBoolean = std::uint16_t;
#if UINTPTR_MAX > 0xFFFFFFFFu
using ViAttrState = std::uint64_t;
#else
using ViAttrState = std::uint32_t;
#endif

#if defined(_WIN32) && !defined(_WIN64)
#define RQ_VISA_CALL __stdcall
#else
#define RQ_VISA_CALL
#endif

namespace visa {

constexpr ViStatus status(std::uint32_t bits)
{
    return static_cast<ViStatus>(bits);
}

constexpr ViStatus VI_SUCCESS = 0;
constexpr ViStatus VI_SUCCESS_TERM_CHAR = status(0x3FFF0005u);
constexpr ViStatus VI_SUCCESS_MAX_CNT = status(0x3FFF0006u);
constexpr ViStatus VI_WARN_NULL_OBJECT = status(0x3FFF0082u);
constexpr ViStatus VI_ERROR_SYSTEM_ERROR = status(0xBFFF0000u);
constexpr ViStatus VI_ERROR_INV_OBJECT = status(0xBFFF000Eu);
constexpr ViStatus VI_ERROR_INV_EXPR = status(0xBFFF0010u);
constexpr ViStatus VI_ERROR_RSRC_NFOUND = status(0xBFFF0011u);
constexpr ViStatus VI_ERROR_INV_RSRC_NAME = status(0xBFFF0012u);
constexpr ViStatus VI_ERROR_TMO = status(0xBFFF0015u);
constexpr ViStatus VI_ERROR_NSUP_ATTR = status(0xBFFF001Du);
constexpr ViStatus VI_ERROR_IO = status(0xBFFF003Eu);
constexpr ViStatus VI_ERROR_NSUP_OPER = status(0xBFFF0067u);
constexpr ViStatus VI_ERROR_RSRC_BUSY = status(0xBFFF0072u);
constexpr ViStatus VI_ERROR_INV_PARAMETER = status(0xBFFF0078u);
constexpr ViStatus VI_ERROR_CONN_LOST = status(0xBFFF00A6u);

constexpr ViAttr VI_ATTR_TMO_VALUE = 0x3FFF001Au;
constexpr ViAttr VI_ATTR_TERMCHAR = 0x3FFF0018u;
constexpr ViAttr VI_ATTR_TERMCHAR_EN = 0x3FFF0038u;

constexpr ViUInt32 VI_NULL = 0;
constexpr ViAccessMode VI_NO_LOCK = 0;
constexpr ViUInt32 VI_TMO_IMMEDIATE = 0;
constexpr ViUInt32 VI_FIND_BUFLEN = 256;
constexpr ViUInt16 VI_INTF_USB = 7;

} // namespace visa

// The seven entry points the program calls.
extern "C" {
using ViOpenDefaultRMFn = ViStatus(RQ_VISA_CALL *)(ViSession *rm);
using ViFindRsrcFn = ViStatus(RQ_VISA_CALL *)(ViSession rm, const char *expr, ViFindList *list,
                                              ViUInt32 *count, char *desc);
using ViFindNextFn = ViStatus(RQ_VISA_CALL *)(ViFindList list, char *desc);
using ViOpenFn = ViStatus(RQ_VISA_CALL *)(ViSession rm, const char *name, ViAccessMode mode,
                                          ViUInt32 timeoutMs, ViSession *vi);
using ViCloseFn = ViStatus(RQ_VISA_CALL *)(ViObject obj);
using ViReadFn = ViStatus(RQ_VISA_CALL *)(ViSession vi, unsigned char *buf, ViUInt32 count,
                                          ViUInt32 *retCount);
using ViWriteFn = ViStatus(RQ_VISA_CALL *)(ViSession vi, const unsigned char *buf, ViUInt32 count,
                                           ViUInt32 *retCount);
}
