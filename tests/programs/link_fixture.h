// Hand-made modules for the linker's tests.
#pragma once

#include <gmock/gmock.h>

#include <deque>

#include "compiler/reply_builder.h"
#include "compiler/zvka_compile_reply.h"
#include "device/core/zvka_device.h"
#include "programs/zvka_dynamic_loader.h"
#include "support/zvks_bytes.h"
#include "testing/device_fixture.h"

namespace Testing {

using Platform::CompilerCore::append;
using Platform::CompilerCore::edit;
using Platform::CompilerCore::Reply;
using Platform::ObjectFormat::RelocationType;
using Linkage = Platform::CompilerCore::ObjectFile::Linkage;

// A reply with zeros in every section, and an entry point.
struct ModuleSource : Reply {
    // The tests count on these sizes: a four-byte site has to end by byte 128 of the code, and an
    // eight-byte value at offset 28 of the constants runs past their 32 bytes.
    ModuleSource() {
        code.resize(128);
        constants.resize(32);
        strings.resize(16);
        data.resize(32);
        commonBytes = 32;
        symbols.push_back({"zvc.main", kCode, 0, Linkage::Exported});
    }

    // A second call with the same name adds another symbol but returns the same metadata, so what
    // it sets overwrites the first call's values.
    ZVCCodeGenerator::ShaderInfoT& defineFunction(const std::string& name, uint64_t offset,
                                                  Linkage linkage = Linkage::Exported) {
        symbols.push_back({name, kCode, offset, linkage});
        return edit(functionMetadata[name].shader);
    }
    ZVCCodeGenerator::ShaderInfoT& defineConstructor(uint64_t offset) {
        return defineFunction("zvc.global_constructor", offset, Linkage::Private);
    }
    // The size and alignment belong to the whole thread-local block, so a later call replaces them
    // while its variable joins the earlier ones.
    void defineThreadLocal(const std::string& name, uint32_t size, uint32_t alignment, uint32_t offset = 0) {
        table().tlsSize = size;
        table().tlsAlignment = alignment;
        auto& variable = append(table().threadLocals);
        variable.name = name;
        variable.offset = offset;
    }

    // Each gives the site, the next free word of the code.
    int32_t refer(RelocationType type, const std::string& symbol, uint32_t field = 0, bool relative = false) {
        return add({.type = type, .symbol = symbol, .relative = relative}, field);
    }
    int32_t referToSection(RelocationType type, Ordinal section, uint32_t field = 0) {
        return add({.type = type, .section = section}, field);
    }
    int32_t call(const std::string& symbol) { return refer(RelocationType::TableSlotCall, symbol); }

    ZVCCodeTranslator::FunctionInfoT& table() { return edit(link.function); }

private:
    int32_t add(Platform::CompilerCore::ObjectFile::Relocation relocation, uint32_t field) {
        // The count of relocations picks the site: the first gets 4, the second 8, and the
        // thirty-first 124, the last that fits in 128 bytes of code. One more makes at() throw.
        // Relocations pushed straight into codeRelocations also shift the next site.
        relocation.site = int32_t(4 + 4 * codeRelocations.size());
        ZVK::storeUnaligned(&code.at(size_t(relocation.site)), field);
        return codeRelocations.emplace_back(std::move(relocation)).site;
    }
};

// A module in ordinary memory, under addresses that the test chooses.
struct PlacedModule {
    // The sections lie 0x1000 apart, from `base` up.
    void moveTo(uint64_t base) {
        // A view points into this object's own vectors. A copied PlacedModule therefore still has
        // views of the source's bytes until moveTo() is called on it.
        const auto view = [&](size_t i) {
            return ZVK::BufferView{base + 0x1000 * i, bytes[i].data(), bytes[i].size()};
        };
        sections = {view(0), view(1), view(2), view(3), view(4)};
    }

    operator ZVK::DynamicLoader::ModuleInfo() const { return {&info, sections}; }
    uint32_t field(int32_t site) const { return ZVK::loadUnaligned<uint32_t>(&bytes[0].at(size_t(site))); }
    uint64_t dataWord(size_t offset) const { return ZVK::loadUnaligned<uint64_t>(&bytes[3].at(offset)); }

    ZVK::DynamicLoader::LinkInfo info;
    std::array<std::vector<uint8_t>, 5> bytes;
    ZVK::DynamicLoader::PlacedSections sections;
};

// Turns a reply into a linked module in two stages: read() serializes it, parses it again and
// fills the LinkInfo; place() then assigns addresses and applies the internal relocations. After
// read() alone the sections have no addresses yet.
class LinkFixture : public DeviceFixture {
protected:
    using ModuleKind = ZVK::DynamicLoader::ModuleKind;

    ZVK::Device& core() { return ZVK::Device::of(device()); }

    PlacedModule& read(const Reply& source, const char* name = "module", ModuleKind kind = ModuleKind::Library) {
        const Ref<NVXData> object = source.write();
        ZVCDeserializedReply reply;
        EXPECT_TRUE(reply.deserialize(object->data(), object->size()));
        PlacedModule& module = _modules.emplace_back();
        module.info.initialize(reply, core(), name, kind);
        // The contents come from the source and not from the parsed reply. Common data is known
        // there just by its size, so it starts as zeros.
        module.bytes = {source.code, source.constants, source.strings, source.data,
                        std::vector<uint8_t>(source.commonBytes)};
        return module;
    }

    PlacedModule& place(const Reply& source, uint64_t base, const char* name = "module",
                        ModuleKind kind = ModuleKind::Library) {
        PlacedModule& module = read(source, name, kind);
        module.moveTo(base);
        module.info.applyInternalRelocations(module.sections);
        return module;
    }

    // What the instruction at a slot reference would load.
    template <class Slot>
    static Slot slotAt(const ZVK::DynamicLoader::RuntimeState& state, uint32_t index) {
        // An index counts in units of the slot's size, up to four bytes: a 16-bit slot with index
        // 80 lies at byte 160, a 64-bit slot with index 38 at byte 152.
        const size_t offset = size_t{index} * std::min<size_t>(sizeof(Slot), 4);
        if (!state.got || offset + sizeof(Slot) > state.got->size()) throw std::out_of_range("no such slot");
        return ZVK::loadUnaligned<Slot>(state.got->cpuAddress() + offset);
    }

private:
    // A deque leaves its elements in place when more are added at the end, so references from
    // read() and place() stay valid for the rest of the test.
    std::deque<PlacedModule> _modules;
};

}  // namespace Testing
