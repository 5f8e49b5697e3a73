#pragma once

#include "compiler/key_data.h"

namespace Platform::CompilerCore {

// What the compiler heeds of a key. Fields that its stage does not have are zero.
struct StageKey {
    explicit StageKey(const KeyData&);

    bool wantsStatistics = false;
    bool wantsDebugInfo = false;
    uint32_t maxRegisters = 0;
    bool wideSamplers = false;  // custom border colours
    uint32_t maxTotalThreads = 0;
    uint32_t payloadLength = 0;

    uint32_t viewCount = 0;
    uint32_t factorStepFunction = 0;
    bool addsPointSize = false;
    bool manufacturesVaryings = false;
    std::string varyingSemantics, varyingTypes;

    uint8_t presentTargets = 0;
    uint8_t blendedTargets = 0;
    uint32_t writtenComponents = 0;  // four bits for each target
    bool linksFramebufferAccess = false;

private:
    void readOptions(uint32_t word);
    void readRenderTargets(std::span<const uint32_t> state, std::span<const uint32_t> drawBuffers);
};

inline constexpr unsigned kRenderTargetCount = 8;

}  // namespace Platform::CompilerCore
