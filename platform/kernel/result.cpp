/*
 * Turns a result code into fixed English text; the strings are literals, so callers do not free
 * them, and an unlisted code gives "unknown error".
 */
#include "kernel/result.h"

const char* HxErrorString(HxReturn result) {
    switch (result) {
        case kHxSuccess: return "success";
        case kHxError: return "general error";
        case kHxNoMemory: return "out of memory";
        case kHxNotPrivileged: return "not privileged";
        case kHxBadArgument: return "invalid argument";
        case kHxExclusiveAccess: return "held by another client";
        case kHxUnsupported: return "unsupported function";
        default: return "unknown error";
    }
}
