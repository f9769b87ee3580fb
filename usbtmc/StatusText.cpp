// Status values in words.

#include "usbtmc/Session.h"

#include <cstdio>

using namespace visa;
using namespace usbtmc;

namespace {

// One row of the lookup table below. The text points at a string literal, so a row owns nothing
// and stays valid as long as the program runs.
struct StatusText
{
    ViStatus status;
    const char *text;
};

// The search runs from the top and stops at the first equal status, so a second row for the same
// value would never be reached; otherwise the order has no effect. A status without a row gets the
// generic text.
const StatusText statusTexts[] = {
    {VI_SUCCESS, "VI_SUCCESS: Operation completed successfully."},
    {VI_SUCCESS_TERM_CHAR, "VI_SUCCESS_TERM_CHAR: The specified termination character was read."},
    {VI_SUCCESS_MAX_CNT, "VI_SUCCESS_MAX_CNT: The number of bytes read is equal to the input count."},
    {VI_WARN_NSUP_ATTR_STATE,
     "VI_WARN_NSUP_ATTR_STATE: Although the specified attribute state is valid, it is not supported by this "
     "implementation."},
    {VI_ERROR_SYSTEM_ERROR, "VI_ERROR_SYSTEM_ERROR: Unknown system error."},
    {VI_ERROR_INV_OBJECT, "VI_ERROR_INV_OBJECT: The given session or object reference is invalid."},
    {VI_ERROR_INV_EXPR, "VI_ERROR_INV_EXPR: Invalid expression specified for search."},
    {VI_ERROR_RSRC_LOCKED,
     "VI_ERROR_RSRC_LOCKED: Specified type of lock cannot be obtained, or specified operation cannot be "
     "performed, because the resource is locked."},
    {VI_ERROR_RSRC_NFOUND,
     "VI_ERROR_RSRC_NFOUND: Insufficient location information or resource not present."},
    {VI_ERROR_INV_RSRC_NAME, "VI_ERROR_INV_RSRC_NAME: Invalid resource reference specified."},
    {VI_ERROR_TMO, "VI_ERROR_TMO: Timeout expired before operation completed."},
    {VI_ERROR_NSUP_ATTR, "VI_ERROR_NSUP_ATTR: The specified attribute is not defined by the resource."},
    {VI_ERROR_NSUP_ATTR_STATE,
     "VI_ERROR_NSUP_ATTR_STATE: The specified state of the attribute is not valid."},
    {VI_ERROR_IO, "VI_ERROR_IO: Could not perform operation because of I/O error."},
    {VI_ERROR_ALLOC, "VI_ERROR_ALLOC: Insufficient system resources to perform necessary memory allocation."},
    {VI_ERROR_NSUP_OPER, "VI_ERROR_NSUP_OPER: The operation is not supported by this resource."},
    {VI_ERROR_RSRC_BUSY, "VI_ERROR_RSRC_BUSY: The resource is valid, but VISA cannot currently access it."},
    {VI_ERROR_INV_PARAMETER, "VI_ERROR_INV_PARAMETER: The value of a parameter is invalid."},
    {VI_ERROR_INV_ACC_MODE, "VI_ERROR_INV_ACC_MODE: Invalid access mode."},
    {VI_ERROR_CONN_LOST, "VI_ERROR_CONN_LOST: The connection for the given session has been lost."},
    {VI_ERROR_NPERMISSION, "VI_ERROR_NPERMISSION: Access to the resource or remote machine is denied."},
};

} // namespace

// Looks the status up by linear search and falls back to a hexadecimal text. The object handle is
// not looked at, so a status can be explained even after an open that gave no session.
TMC_EXPORT ViStatus viStatusDesc(ViObject, ViStatus status, char *desc)
{
    if (!desc)
        return VI_ERROR_INV_PARAMETER;
    for (const StatusText &t : statusTexts) {
        if (t.status == status) {
            copyName(desc, t.text);
            return VI_SUCCESS;
        }
    }
    // The fallback is 26 characters long, 17 before the digits, 8 digits and a full stop, so it
    // fits with its terminating zero.
    char text[64];
    // The cast prints a negative status as its 32-bit pattern: -1 becomes 0xFFFFFFFF.
    std::snprintf(text, sizeof text, "Unknown status 0x%08X.", unsigned(status));
    copyName(desc, text);
    // The caller still gets a text; the warning marks it as the generic one.
    return VI_WARN_UNKNOWN_STATUS;
}
