/*
 * Turns the compiler's environment variables into one text, walking a fixed table of names and
 * keeping those that are set. Each one found is logged at debug level and appended as a name line
 * and a value line. The variable that enables the status file also brings a derived pair, which
 * carries a file name made from the process name. With internal diagnostics on, `makeTargetData`
 * appends the text to the compiler's target data, so its exact bytes count towards the cache
 * identity.
 */
#include "compiler/zvka_compiler_environment.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "base/events.h"
#include "base/settings.h"

namespace ZVK {
namespace {

constexpr std::string_view kStatusFileVariable = "ZVC_ENABLE_STATUS_FILE";
// Limits the process name alone. With the 11 characters of "zvc_status_" in front, the result has
// at most 138.
constexpr size_t kMaxProcessNameLength = 127;

// What they mean is the compiler's business.
constexpr std::string_view kStatusVariables[] = {
    kStatusFileVariable,
    "ZVC_STATUS_LOG_PREFIX",
    "ZVC_ENABLE_PER_OBJECT_STATUS_FILE",
    "ZVC_TEMP_REGS_IN_BYTES",
    "ZVC_SHARED_REGS_BYTES",
    "ZVC_SHARED_REGS_BYTES_COMPUTE",
    "ZVC_ENABLE_F16_FASTMATH_BUILTINS",
    "ZVC_FORCE_BINDLESS",
    "ZVC_FORCE_BINDLESS_HEAP",
    "ZVC_MAX_TEXTURE_REGISTERS",
    "ZVC_ENABLE_TG_BOUNDS_CHECKING",
    "ZVC_POS_INVARIANCE",
    "ZVC_BIAS_F2I_VARYING",
    "ZVC_ENABLE_UNSAFE_MATH",
    "ZVC_SIMD_ASYNC_COPY_EMULATE_ZVK3",
    "ZVC_DEFAULT_ROUNDING_MODE",
    "ZVC_DISABLE_STUB_MOVMSK",
    "ZVC_DISABLE_BACKEND_TEXTURE_PROMOTION",
    "ZVC_OIR_NT_DISABLE_MULTITHREAD",
    "ZVK_EXTRA_LLVM_ATTRIB",
    "ZVK_W4_DISABLE_PRID",
    "ZVK_W4_DISABLE_MUST_SHADE",
    "ZVK_IMAGE_WRITE_PERSISTANCE",
    "ZVK_W4_IMAGE_WRITE_CACHE_CTL",
    "ZVK_W4_DISABLE_TILE_FRAGMENT_SYNC",
    "ZVK_FORCE_INLINING",
    "ZVK_FORCE_OPTSIZE",
    "ZVC_ENABLE_PRECISE_MATH",
    "ZVC_CLAMP_TO_F16_LIMITS",
    "ZVC_F32_TO_F16_RTZ",
    "ZVC_FLOAT_TO_FLOAT_RTZ_HW",
    "ZVC_ENABLE_YIELD_INSERTION",
    "ZVC_LINEAR_BACKOFF_YIELD_SKIP_COUNT",
    "ZVC_TAME_YIELD_SKIP_COUNT",
    "ZVC_LINEAR_BACKOFF_YIELD_INITIAL",
    "ZVC_TAME_YIELD_INITIAL",
    "ZVC_LINEAR_BACKOFF_YIELD_MAX",
    "ZVC_TAME_YIELD_MAX",
    "ZVC_LINEAR_BACKOFF_YIELD_INCREMENT",
    "ZVC_TAME_YIELD_INCREMENT",
    "ZVC_HFP8_ENABLE_SATURATE",
    "ZVK_ENABLE_INTERSECTION_CALL",
    "ZVK2_USE_TEXTURE_HEAP_OFFSET_LEGACY_MODE",
    "ZVK_LM_SPILL_ID_MIN",
    "ZVK_LM_SPILL_ID_MAX",
    "ZVK_LM_SPILL_SIZE",
    "ZVK_LM_SPILL_SGPR",
    "ZVC_DISABLE_GIN793_SWWA",
    "ZVK_DISABLE_STACK_OOB_CHECK",
    "NVX_COMPAT_NO_OOB_FAULT",
    "ZVC_FORCE_PIC",
    "ZVC_ENABLE_FBWRITE_CC",
    "ZVC_ENABLE_FIXED_COVERAGE",
    "ZVK_DISABLE_PBE_COMPRESSION",
    "ZVC_MS_TESSELLATION_DISABLE_VERTEX_REUSE",
    "ZVC_MS_TESSELLATION_FORCE_VERTEX_REUSE_WITH_SIDE_EFFECTS",
};

// Each byte that is not alphanumeric becomes an underscore, so "My App-2" gives
// "zvc_status_My_App_2". The lambda takes an unsigned char because `isalnum` is undefined for
// negative values, which a plain char may hold.
std::string statusFileName() {
    std::string name = Platform::settings().processName.substr(0, kMaxProcessNameLength);
    std::ranges::replace_if(
        name, [](unsigned char character) { return !std::isalnum(character); }, '_');
    return "zvc_status_" + name;
}

void appendPair(std::string& dump, std::string_view name, std::string_view value) {
    dump.append(name).append("\n").append(value).append("\n");
}

}  // namespace

std::string compilerStatusDump() {
    std::string dump;
    Platform::log(Platform::LogLevel::Debug, "serialize(){");
    // The table's order is the order of the output, so equal settings give equal bytes. Moving or
    // adding an entry can change the dump, and the cache identity with it.
    for (const std::string_view name : kStatusVariables) {
        const std::optional<std::string> value = Platform::environmentVariable(std::string(name));
        // Unset variables leave no trace. If none is set, the result is empty and adds nothing to
        // the target data.
        if (!value) continue;
        Platform::log(Platform::LogLevel::Debug, std::string(name) + " = " + *value);
        // What counts is that the variable is set, not its value, so "0" adds the pair too. The
        // derived pair goes directly before the variable's own.
        if (name == kStatusFileVariable) appendPair(dump, "ZVC_CLIENT_PROCESS_NAME", statusFileName());
        appendPair(dump, name, *value);
    }
    Platform::log(Platform::LogLevel::Debug, "}");
    return dump;
}

}  // namespace ZVK
