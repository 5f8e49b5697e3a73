/*
 * Turns an entry index into an address in the application's argument buffer and stores eight bytes
 * there, a GPU address or a resource index. The layout given at initialization supplies the entry
 * offsets and setArgumentBuffer the memory, so both must come before the setters. Most setters end
 * in store, which drops a write that has no place in the buffer; constantDataAtIndex hands out the
 * address instead.
 */
#include "indirect/zvka_argument_encoder.h"

#include <nuvra/acceleration_structure.h>
#include <nuvra/function_table.h>
#include <nuvra/indirect_command_buffer.h>
#include <nuvra/pipeline_state.h>
#include <nuvra/texture.h>

#include "device/core/zvka_capabilities.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_telemetry.h"
#include "indirect/zvka_argument_layout.h"
#include "kervo/device.h"
#include "resources/zvka_sampler.h"

using namespace ZVK;
using Encoder = ZVKW9XFamilyIndirectArgumentEncoder;

// The cast takes the layout to be of this driver's own class. entryAt, encodedLength and alignment
// dereference the pointer set here, so they need this call to have succeeded.
bool Encoder::initWithLayout(NVXIndirectArgumentBufferLayout* layout, KervoNuvraDevice& device) {
    if (!KervoNuvraIndirectArgumentEncoder::initWithLayout(layout, device)) return false;
    _argumentLayout = &static_cast<ZVKW9XFamilyIndirectArgumentBufferLayout*>(layout)->impl();
    Device::of(device).telemetry().record(TelemetryFeature::IndirectArgumentBuffer);
    return true;
}

uint64_t Encoder::encodedLength() const { return _argumentLayout->encodedLength(); }

uint64_t Encoder::alignment() const { return _argumentLayout->alignment(); }

void Encoder::setArgumentBuffer(NVXBuffer* buffer, uint64_t offset) {
    _argumentBuffer = buffer;
    _argumentOffset = offset;
}

// Null when no buffer is set or the layout has no such index; entryIn then checks the bounds.
uint8_t* Encoder::entryAt(uint64_t index, uint64_t bytes) const {
    const std::optional<uint64_t> offset = _argumentLayout->offsetOf(index);
    return _argumentBuffer && offset ? entryIn(*_argumentBuffer, _argumentOffset, *offset, bytes) : nullptr;
}

// An inline constant's size is the application's own: its first byte must lie within the buffer.
void* Encoder::constantDataAtIndex(uint64_t index) { return entryAt(index, 1); }

// A null entry makes the write a silent no-op.
void Encoder::store(uint64_t index, uint64_t value) {
    if (uint8_t* entry = entryAt(index, sizeof value)) storeUnaligned(entry, value);
}

void Encoder::setBuffer(const NVXBuffer* buffer, uint64_t offset, uint64_t index) {
    store(index, buffer ? buffer->gpuAddress() + offset : 0);
}

// The pool index is raised by kFirstPooledIdentifier, the same constant that
// ArgumentTable::samplerWord subtracts to find the slot. A null sampler stores a plain 0, without
// the bias.
void Encoder::setSamplerState(const NVXSamplerState* sampler, uint64_t index) {
    store(index, sampler ? low32(sampler->resourceIndex() + SamplerGen2::kFirstPooledIdentifier) : 0);
}

void Encoder::setTexture(const NVXTexture* texture, uint64_t index) { storeResourceIndex(index, texture); }

void Encoder::setComputePipelineState(const NVXComputePipelineState* pipeline, uint64_t index) {
    storeResourceIndex(index, pipeline);
}

void Encoder::setRenderPipelineState(const NVXRenderPipelineState* pipeline, uint64_t index) {
    storeResourceIndex(index, pipeline);
}

void Encoder::setIndirectCommandBuffer(const NVXIndirectCommandBuffer* commands, uint64_t index) {
    storeResourceIndex(index, commands);
}

void Encoder::setVisibleFunctionTable(const NVXVisibleFunctionTable* table, uint64_t index) {
    storeResourceIndex(index, table);
}

void Encoder::setIntersectionFunctionTable(const NVXIntersectionFunctionTable* table, uint64_t index) {
    if (W9X::kCapabilities.requiresRaytracingEmulation) {
        KervoNuvraIndirectArgumentEncoder::setIntersectionFunctionTable(table, index);
    }
}

// Without emulation the entry keeps its old bytes; it is not zeroed.
void Encoder::setAccelerationStructure(const NVXAccelerationStructure* structure, uint64_t index) {
    if (W9X::kCapabilities.requiresRaytracingEmulation) storeResourceIndex(index, structure);
}
