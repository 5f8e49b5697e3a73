/*
 * Turns one packed render target access into a visible GPU function and compiles it as a library
 * of its own. The state words from the key become an Access, from which targetName, valueName and
 * functionName build a name that spells out the format, value types and options. That name is the
 * only description of the access handed to compileProgram. The reply is then extended with the
 * function's offset and the channels it reads and writes.
 */
#include "base/text.h"
#include "compiler/program.h"

namespace Platform::CompilerCore {
namespace {

constexpr const char* kFormatNames[] = {
    "Invalid", "SRGBUnorm8", "Snorm8",   "Unorm8",           "Sint8",
    "Uint8",   "Snorm16",    "Unorm16",  "Sint16",           "Uint16",
    "Sint32",  "Uint32",     "F16",      "F16SignedClamped", "F16UnsignedClamped",
    "XR10",    "XRF16",      "F32",      "Uint1010102",      "Unorm1010102",
    "F9e5",    "F111110",    "SRGBXR10",
};
constexpr const char* kSwizzleNames[] = {"RGBA", "BGRA", "RABG", "RAGB", "GABR", "GBRA", "A000", ""};

// One access to one render target.
struct Access {
    // The words used are 2 to 5, so the record must hold at least six.
    explicit Access(std::span<const uint32_t> state)
        : target(state[2]), configuration(state[3]), blend(state[4]), flags(state[5]) {}

    bool isRead() const { return bitsOf(flags, 6); }
    bool blends() const { return bitsOf(blend, 0); }
    bool hasLogicOperation() const { return bitsOf(flags, 7); }
    bool isAbsent() const { return bitsOf(flags, 25); }
    uint32_t colorMask() const { return bitsOf(flags, 1, 4); }

    uint32_t target, configuration, blend, flags;
};

// Gives an empty string rather than null, so the result can always be passed to a %s.
const char* when(bool condition, const char* text) { return condition ? text : ""; }

std::string targetName(const Access& access) {
    // Five bits reach 31 but the table has 23 names, so codes from 23 up must be refused before
    // the lookup. The three-bit swizzle code can't leave its table of eight.
    const uint32_t formatCode = bitsOf(access.target, 0, 5);
    if (formatCode >= std::size(kFormatNames)) throw CompileError("A framebuffer access needs a known format");
    std::string name =
        format("%s.%u.%s%s%s", kFormatNames[formatCode], bitsOf(access.target, 5, 3),
               kSwizzleNames[bitsOf(access.target, 9, 3)], when(bitsOf(access.target, 8), ".gammaCorrection"),
               when(bitsOf(access.target, 25), ".packed"));
    const bool neverSpills = bitsOf(access.configuration, 22) && !bitsOf(access.configuration, 21);
    if (neverSpills || bitsOf(access.target, 20)) return name + ".vouchedNoLIBSpilling";
    return name + format(".LIBSpilling.%u", 1u << bitsOf(access.configuration, 10, 2));
}

// From a float bit, a 32-bit bit and two bits of size.
std::string valueName(uint32_t bits) {
    // A size of 0 is a scalar and any other size is one less than the vector's width: bits 0b1111
    // give ".v4f32", and 0b0001 gives ".f16".
    const uint32_t size = bitsOf(bits, 2, 2);
    return (size ? format(".v%u", size + 1) : ".") + (bitsOf(bits, 0) ? "f" : "i") + (bitsOf(bits, 1) ? "32" : "16");
}

std::string functionName(const Access& access) {
    const uint32_t flags = access.flags;
    std::string name = (access.isRead() ? "zvc.read_framebuffer." : "zvc.write_framebuffer.") + targetName(access);
    if (access.blends()) name += format(".blend(%u)", access.blend);
    if (access.hasLogicOperation()) name += format(".logic_op(%u)", bitsOf(flags, 8, 5));
    name += format(".color_mask(%u)", access.colorMask()) + valueName(flags >> 13);
    // The second value type has its own four bits from 18 up, and a read ignores them even when
    // bit 17 is set.
    if (bitsOf(flags, 17) && !access.isRead()) name += valueName(flags >> 18);
    name +=
        format("%s%s%s%s%s.rtz(%u)%s", when(bitsOf(flags, 5), ".discard"), when(bitsOf(flags, 22), ".undef"),
               when(bitsOf(flags, 23), ".gl"), when(bitsOf(flags, 24), ".fast_math"), when(access.isAbsent(), ".null"),
               bitsOf(flags, 26, 2), when(bitsOf(access.configuration, 28), ".slabs"));
    if (bitsOf(flags, 28)) name += format(".fixed_sample_count(%u)", 1u << bitsOf(access.configuration, 8, 2));
    return name;
}

}  // namespace

Reply compileStatelessLibrary(const KeyData& key) {
    const Access access(key.record(_ZVCRecordType::StatelessLibrary));
    const NVXFunctionDescription function{.name = functionName(access), .type = NVXFunctionType::Visible};
    Reply reply = compileProgram(Stage::Library, {.name = function.name}, key, {.visible = {&function}});

    auto& stateless = edit(reply.link.stateless);
    auto& listed = append(stateless.functions);
    listed.name = function.name;
    listed.offset = reply.symbols.back().offset;

    // The entry is appended before the test for an absent target, so the list gets one even then,
    // with its masks left as they were created.
    auto& target = append(stateless.targets);
    if (access.isAbsent()) return reply;
    // Blending and logic operations combine the new value with the stored one, so a write that
    // uses them needs all four channels as input too.
    if (access.isRead() || access.blends() || access.hasLogicOperation()) target.inputMask = 0xF;
    if (!access.isRead()) target.outputMask = uint8_t(access.colorMask());
    return reply;
}

}  // namespace Platform::CompilerCore
