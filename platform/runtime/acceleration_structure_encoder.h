// The runtime's own acceleration-structure encoder, which a command buffer hands out when its device leaves
// acceleration structures to the runtime. It checks each command against the structures' and buffers' sizes and
// keeps what a command uses alive until the command buffer completes. Like every command in this system, its
// commands change no memory.
#pragma once

#include <nuvra/acceleration_structure.h>
#include <nuvra/command_buffer.h>

#include <source_location>
#include <string_view>
#include <vector>

// Declared by name alone, since this header only passes it through a pointer; a source that reads
// its fields has to include the full definition.
struct NVXAccelerationStructurePassDescriptor;

// The private helpers refit, writeCompactedSize, serialize and deserialize take the selector as a
// parameter, so a body shared by several public forms can still report under the form that was
// called. A change to one of them reaches each form that goes through it.
class NVXRuntimeAccelerationStructureCommandEncoder final : public NVXAccelerationStructureCommandEncoder {
public:
    // The descriptor may be null.
    NVXRuntimeAccelerationStructureCommandEncoder(NVXCommandBuffer&, const NVXAccelerationStructurePassDescriptor*);

    NVXDevice* device() const override { return _device; }
    void endEncoding() override;
    // Commands that passed their checks.
    uint64_t encodedCommandCount() const { return _encodedCommands; }

    // The device sizes the scratch space for the same descriptor as buildScratchBufferSize. In the
    // runtime's own layout that is 36 bytes a leaf and 8 an inner node: 1000 primitives have 999
    // inner nodes, which gives 36000 + 7992 = 43992 bytes.
    void buildAccelerationStructure(NVXAccelerationStructure*, const NVXAccelerationStructureDescriptor&,
                                    NVXBuffer* scratchBuffer, uint64_t scratchBufferOffset) override;
    // The matching scratch size is refitScratchBufferSize, 4 bytes an inner node, so 1000 leaves
    // give 999 * 4 = 3996 bytes. It is 0 when the descriptor's usage lacks Refit, and also for a
    // single leaf, which has no inner node.
    void refitAccelerationStructure(NVXAccelerationStructure* source, const NVXAccelerationStructureDescriptor&,
                                    NVXAccelerationStructure* destination, NVXBuffer* scratchBuffer,
                                    uint64_t scratchBufferOffset) override;
    // The private refit has no parameter for the options, so a check that depends on them cannot
    // live there.
    void refitAccelerationStructure(NVXAccelerationStructure* source, const NVXAccelerationStructureDescriptor&,
                                    NVXAccelerationStructure* destination, NVXBuffer* scratchBuffer,
                                    uint64_t scratchBufferOffset, uint64_t options) override;
    void copyAccelerationStructure(NVXAccelerationStructure* source, NVXAccelerationStructure* destination) override;
    void copyAndCompactAccelerationStructure(NVXAccelerationStructure* source,
                                             NVXAccelerationStructure* destination) override;
    void writeCompactedAccelerationStructureSize(NVXAccelerationStructure*, NVXBuffer*, uint64_t offset) override;
    void writeCompactedAccelerationStructureSize(NVXAccelerationStructure*, NVXBuffer*, uint64_t offset,
                                                 NVXDataType) override;
    void serializePrimitiveAccelerationStructure(NVXAccelerationStructure*, NVXBuffer*,
                                                 uint64_t serializedBufferOffset) override;
    // The order of the primitives matters beyond this call. The serialized image names the
    // structures of its instances by their place in this array, so an instance that refers to
    // place 2 gets whichever structure stands third when the image is read back.
    void serializeInstanceAccelerationStructure(NVXAccelerationStructure*,
                                                std::span<NVXAccelerationStructure* const> primitives, NVXBuffer*,
                                                uint64_t serializedBufferOffset) override;
    // The offset is that of the 24-byte header, and the image follows directly: with offset 256
    // the image starts at byte 280.
    void deserializePrimitiveAccelerationStructure(NVXAccelerationStructure*, NVXBuffer*,
                                                   uint64_t serializedBufferOffset) override;
    void deserializePrimitiveAccelerationStructure(NVXAccelerationStructure*, NVXBuffer*,
                                                   uint64_t serializedBufferOffset,
                                                   const NVXAccelerationStructureDescriptor&) override;
    void deserializeInstanceAccelerationStructure(NVXAccelerationStructure*,
                                                  std::span<NVXAccelerationStructure* const> primitives, NVXBuffer*,
                                                  uint64_t serializedBufferOffset) override;
    void deserializeInstanceAccelerationStructure(NVXAccelerationStructure*,
                                                  std::span<NVXAccelerationStructure* const> primitives, NVXBuffer*,
                                                  uint64_t serializedBufferOffset,
                                                  const NVXAccelerationStructureDescriptor&) override;
    void writeSerializedAccelerationStructureSize(NVXAccelerationStructure*, NVXBuffer*,
                                                  uint64_t sizeBufferOffset) override;
    // The source is serialized bytes in a buffer rather than a structure. Both buffer and offset
    // pairs have the same types, so swapping them still compiles.
    void writeDeserializedAccelerationStructureSize(NVXBuffer* serialized, uint64_t serializedOffset, NVXBuffer*,
                                                    uint64_t sizeBufferOffset) override;

protected:
    const char* encoderClassName() const override { return "NVXRuntimeAccelerationStructureCommandEncoder"; }

private:
    // Each check reports a failure, and the command is dropped, when it does not hold.
    bool open(const char* selector, std::source_location = std::source_location::current());
    // The default location is evaluated where the check is called, so it names the calling line; a
    // wrapper has to pass its own caller's location on to keep that.
    bool holds(bool condition, const char* selector, std::string_view message,
               std::source_location = std::source_location::current());
    // Offset and length are separate 64-bit values whose sum can wrap: 2^64 - 4 plus 8 gives 4,
    // which would look small enough for nearly any buffer.
    bool fits(NVXBuffer*, uint64_t offset, uint64_t length, const char* selector, std::string_view what,
              std::source_location = std::source_location::current());
    // Each form reports under its own selector.
    void refit(NVXAccelerationStructure* source, const NVXAccelerationStructureDescriptor&,
               NVXAccelerationStructure* destination, NVXBuffer* scratch, uint64_t scratchOffset, const char* selector);
    void writeCompactedSize(NVXAccelerationStructure*, NVXBuffer*, uint64_t offset, NVXDataType, const char* selector);
    void serialize(NVXAccelerationStructure*, std::span<NVXAccelerationStructure* const> primitives, NVXBuffer*,
                   uint64_t offset, const char* selector);
    void deserialize(NVXAccelerationStructure*, std::span<NVXAccelerationStructure* const> primitives, NVXBuffer*,
                     uint64_t offset, const char* selector);
    // Kept until the command buffer completes.
    void keep(std::initializer_list<NVXObject*>);
    // Takes a span because the number of primitives is known only at run time, while the list
    // given to keep is spelled out at the call.
    void keepAll(std::span<NVXAccelerationStructure* const>);

    Ref<NVXCommandBuffer> _commandBuffer;
    // A plain pointer that holds no reference, unlike the command buffer above.
    NVXDevice* _device = nullptr;
    std::vector<Ref<NVXObject>> _used;
    uint64_t _encodedCommands = 0;
    bool _ended = false;
};

// What a command buffer of a device that leaves acceleration structures to the runtime hands out.
Ref<NVXAccelerationStructureCommandEncoder> NVXNewAccelerationStructureCommandEncoder(
    NVXCommandBuffer&, const NVXAccelerationStructurePassDescriptor*);
