#include "device/core/zvka_compiler_target.h"

#include <algorithm>

namespace ZVK {
namespace {

struct Chip {
    int32_t code;
    const char* variantName;
    uint32_t subtype;
};

constexpr Chip kChips[] = {
    {0x10013, "w9e", 0x1B2},
    {0x10014, "w9a", 0x1B2},
    {0x30013, "w9a3", 0x1B2},
    {0x30014, "w9a3", 0x1B2},
    {0x10015, "w9b", 0x1F2},
    {0x30015, "w9b3", 0x1F2},
    // The families before and after this one, whose code an archive may offer too.
    {0x10010, "w8a", 0x172},
    {0x10018, "w10a", 0x232},
};

struct ProfileRange {
    uint32_t first, last, profile;
};

constexpr ProfileRange kFeatureProfiles[] = {
    {0x10009, 0x1000B, 6},  {0x10017, 0x10017, 6},  {0x30009, 0x3000A, 6},  {0x1000E, 0x1000E, 8},
    {0x10010, 0x10010, 8},  {0x10019, 0x1001B, 8},  {0x3000E, 0x3000E, 8},  {0x30010, 0x30010, 8},
    {0x30019, 0x3001B, 8},  {0x10011, 0x10015, 9},  {0x30011, 0x30016, 9},  {0x10018, 0x10018, 10},
    {0x1001C, 0x1001F, 10}, {0x30018, 0x30018, 10}, {0x3001C, 0x3001F, 10}, {0x4001C, 0x4001D, 10},
    {0x4001F, 0x4001F, 10}, {0x50018, 0x50018, 10}, {0x10020, 0x10022, 11}, {0x30020, 0x30021, 11},
    {0x10023, 0x10024, 12},
};

}  // namespace

CompilerTarget::CompilerTarget(int32_t code) : code(code), device{.driverVersion = kDriverVersion} {
    if (const Chip* chip = std::ranges::find(kChips, code, &Chip::code); chip != std::end(kChips)) {
        device.subtype = chip->subtype;
        device.variantName = chip->variantName;
    }
}

std::optional<int32_t> targetCodeOfSubtype(uint32_t subtype) {
    const Chip* chip = std::ranges::find(kChips, subtype, &Chip::subtype);
    return chip != std::end(kChips) ? std::optional(chip->code) : std::nullopt;
}

uint32_t ZVCTargetArchToFeatureProfile(uint32_t targetCode) {
    for (const ProfileRange& range : kFeatureProfiles) {
        if (targetCode >= range.first && targetCode <= range.last) return range.profile;
    }
    return kNoFeatureProfile;
}

}  // namespace ZVK
