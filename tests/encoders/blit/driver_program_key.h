// The key of a driver program that the compiler is asked to build, read from the words of the request.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/compiler_core.h"
#include "runtime/compiler_control.h"

namespace Testing {

inline std::optional<Platform::CompilerCore::KeyData> driverProgramKey(const Platform::CompilerRequest& request) {
    std::vector<uint8_t> bytes(request.keyWords.size() * 4);
    std::memcpy(bytes.data(), request.keyWords.data(), bytes.size());
    return Platform::CompilerCore::KeyData::parse(bytes);
}

// An interceptor under which every driver program of `token` that the compiler builds spills `bytes` a thread.
inline Platform::CompilerControl::Interceptor spillingDriverPrograms(_ZVCStreamToken token, uint32_t bytes) {
    return [token, bytes](const Platform::CompilerRequest& request, NVXBinaryRequestReply& reply) {
        if (request.token() != token) return;
        const std::optional<Platform::CompilerCore::KeyData> key = driverProgramKey(request);
        ASSERT_TRUE(key);
        Platform::CompilerCore::Reply program = Platform::CompilerCore::compileDriverProgram(*key);
        Platform::CompilerCore::edit(program.backend.shader).spillBytes = bytes;
        reply.binary = program.write();
    };
}

}  // namespace Testing
