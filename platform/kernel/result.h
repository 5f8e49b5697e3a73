// What kernel calls answer.
#pragma once

#include <cstdint>

using HxReturn = uint32_t;

// `admitCall` returns this when nothing is set to fail, and callers compare against it, so every
// failure code must differ from it.
constexpr HxReturn kHxSuccess = 0;
constexpr HxReturn kHxError = 0xE00002BC;
constexpr HxReturn kHxNoMemory = 0xE00002BD;
constexpr HxReturn kHxNotPrivileged = 0xE00002C1;
constexpr HxReturn kHxBadArgument = 0xE00002C2;
constexpr HxReturn kHxExclusiveAccess = 0xE00002C5;
constexpr HxReturn kHxUnsupported = 0xE00002C7;

const char* HxErrorString(HxReturn);
