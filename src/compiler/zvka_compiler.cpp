// Creates the runtime's compiler, under a cache identity that changes with whatever may change its output.
#include "compiler/zvka_compiler.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

#include "base/clock.h"
#include "base/settings.h"
#include "base/state.h"
#include "compiler/zvka_compiler_environment.h"
#include "device/core/zvka_compiler_target.h"
#include "device/core/zvka_driver_bundle.h"
#include "runtime/pipeline_cache.h"
#include "support/zvks_failure.h"

namespace ZVK {
namespace {

constexpr uint32_t kCompilerFlags = 0x21C;

// What the target data starts with. The resource path and the status dump follow.
struct TargetDataHeader {
    int32_t targetCode;
    // This comes to 32 words of 4 bytes, so 128. It counts the table below in bytes, not in
    // entries.
    uint32_t targetWordBytes = sizeof targetWords;
    uint32_t resourcePathLength;
    uint32_t targetWords[32] = {1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024,
                                1024, 1024, 1024, 896,  832,  832,  768,  704,  640,  640,  576,
                                576,  576,  512,  512,  512,  448,  448,  448,  384,  384};
};
// Three 4-byte fields and the 128-byte table make 12 + 128 = 140, which leaves no padding. The
// header is copied out and hashed as raw bytes, so a gap would put undefined bytes into the cache
// identity.
static_assert(sizeof(TargetDataHeader) == 140);

// Stands for the compiler library's build.
struct CompilerHash {
    const Platform::Digest bytes = readCompilerHash(Platform::compilerHashPath());
};

// The next number of white-space separated hexadecimal text, in 16 bits: a wider one keeps its low bits, as a 16-bit
// read of it does. Nothing where no number is, and nothing more after that.
std::optional<uint16_t> takeHexNumber(std::string_view text, size_t& position) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    const auto digitAt = [&](size_t at) {
        return at < text.size() ? kDigits.find(static_cast<char>(std::tolower(static_cast<unsigned char>(text[at]))))
                                : std::string_view::npos;
    };
    // The search yields npos when only white space is left. Clamping that to the text's size keeps
    // the `substr` calls below from throwing and makes `digitAt` report no digit.
    position = std::min(text.find_first_not_of(" \t\n\v\f\r", position), text.size());
    const bool hasPrefix = text.substr(position, 2) == "0x" || text.substr(position, 2) == "0X";
    // The prefix is skipped only if a digit follows it. In "0xg" the 0 is therefore read as a
    // number by itself, and the next call stops at the x.
    if (hasPrefix && digitAt(position + 2) != std::string_view::npos) position += 2;
    if (digitAt(position) == std::string_view::npos) return std::nullopt;

    uint16_t number = 0;
    for (size_t digit; (digit = digitAt(position)) != std::string_view::npos; ++position) {
        // The shift is done in int and the cast drops what exceeds 16 bits, so "12345" ends as
        // 0x2345.
        number = static_cast<uint16_t>(number << 4 | digit);
    }
    return number;
}

struct InternalDiagnostics {
    const bool isOn = Platform::settings().internalDiagnostics;
};

struct ClassicOIRNTInterfaces {
    const bool isOn = Platform::isFeatureEnabled("ZVK", "enable_oirnt_interfaces_for_nuvra3");
};

// Counts the UTF-16 units that UTF-8 text would take, without converting it. Continuation bytes
// add nothing, a lead byte adds one, and a lead byte from 0xF0 up adds two. The bytes C3 A9 thus
// count 1, and F0 9F 98 80 count 2.
uint32_t utf16Length(std::string_view utf8) {
    uint32_t units = 0;
    for (const uint8_t byte : utf8) {
        const bool continuesCharacter = (byte & 0xC0) == 0x80;
        const bool startsSurrogatePair = byte >= 0xF0;
        units += !continuesCharacter + startsSurrogatePair;
    }
    return units;
}

Ref<NVXData> makeTargetData(int32_t targetCode, const std::string& resourcePath) {
    const TargetDataHeader header{.targetCode = targetCode, .resourcePathLength = utf16Length(resourcePath)};
    std::string data(bytesOf(header).begin(), bytesOf(header).end());
    data.append(resourcePath, 0, header.resourcePathLength);
    // The dump becomes part of the bytes that `initialize` hashes, so with diagnostics on, a
    // changed compiler variable also changes the cache identity.
    if (Platform::state<InternalDiagnostics>().isOn) data += compilerStatusDump();
    return makeRef<NVXData>(data.data(), data.size());
}

}  // namespace

Platform::Digest readCompilerHash(const std::string& path) {
    Platform::Digest hash{};
    std::ifstream file(path);
    if (!file) {
        reportFailure({__FILE_NAME__, __LINE__, "initialize_block_invoke"}, "Could not open: %s", path.c_str());
        // An unknown compiler must not be served from the caches of another run.
        storeUnaligned(hash.data(), Platform::absoluteTime());
        return hash;
    }
    const std::string text{std::istreambuf_iterator<char>(file), {}};
    size_t position = 0;
    // Each number in the text fills one byte of the digest. If the text ends early or holds
    // something else, the loop stops and the remaining bytes stay zero.
    for (uint8_t& byte : hash) {
        const std::optional<uint16_t> number = takeHexNumber(text, position);
        if (!number) break;
        // Only the low 8 bits are kept: "0x1A2" gives 0xA2.
        byte = static_cast<uint8_t>(*number);
    }
    return hash;
}

// Must succeed before anything is compiled, because `_compiler` and `_telemetry` are null until
// then. The cache identity is a SHA-256 over the compiler's hash and then the target data, and
// that order is part of the identity.
bool Compiler::initialize(NVXDevice& device, int32_t targetCode, Ref<NVXPipelineCache> driverShaders,
                          ZVKATelemetry& telemetry) {
    Platform::Sha256 cacheIdentity;
    cacheIdentity.update(Platform::state<CompilerHash>().bytes);

    const DriverBundle* bundle = getBundle();
    if (!bundle || !bundle->pathForResource("nuvra_rt", "nuvralib")) {
        reportFailure(ZVK_HERE, "FATAL: nuvra runtime couldn't be found!!!\n\n");
        return false;
    }
    const Ref<NVXData> targetData = makeTargetData(targetCode, bundle->resourcePath());
    cacheIdentity.update(targetData->bytes());

    auto compiler = makeRef<NVXCompiler>();
    if (!compiler->initWithTargetData(targetData, cacheIdentity.finish(), Platform::compilerLibraryPath(), &device,
                                      kCompilerFlags, ZVCTargetArchToFeatureProfile(targetCode))) {
        reportFailure(ZVK_HERE, "Compiler initialization failed");
        return false;
    }
    // The members are set only after the last step that can fail, so a failed call leaves the
    // object as it was.
    _compiler = std::move(compiler);
    _driverShaders = std::move(driverShaders);
    _telemetry = &telemetry;
    return true;
}

bool Compiler::shouldUseOIRNTInterfaces(bool isFourthGeneration) {
    // The feature flag is looked up only when the first test is false; a fourth generation device
    // gets true whatever the flag says.
    return isFourthGeneration || Platform::state<ClassicOIRNTInterfaces>().isOn;
}

}  // namespace ZVK
