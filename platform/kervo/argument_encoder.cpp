/*
 * Ties an argument encoder to its device and layout, makes encoders for the argument buffers that
 * the layout points to, and binds intersection tables through their visible function tables.
 * `initWithLayout` has to succeed before a nested encoder is requested, because that walks the
 * stored layout.
 */
#include "kervo/argument_encoder.h"

#include "kervo/device.h"
#include "kervo/function_table.h"

bool KervoNuvraIndirectArgumentEncoder::initWithLayout(NVXIndirectArgumentBufferLayout* layout,
                                                       KervoNuvraDevice& device) {
    attachToDevice(device);
    _layout = layout;
    return layout != nullptr;
}

Ref<NVXArgumentEncoder> KervoNuvraIndirectArgumentEncoder::newArgumentEncoderForBufferAtIndex(uint64_t index) {
    for (const NVXStructMember& member : _layout->structType().members) {
        // A pointer to plain data has no struct type, so its index yields null like an unknown
        // one.
        const bool pointsToArguments = member.type.dataType == NVXDataType::Pointer && member.type.structType;
        if (member.indirectArgumentIndex != index || !pointsToArguments) continue;
        const auto layout = device()->newIndirectArgumentBufferLayoutWithStructType(*member.type.structType);
        return device()->newArgumentEncoderWithLayout(layout.get());
    }
    return nullptr;
}

void KervoNuvraIndirectArgumentEncoder::setIntersectionFunctionTable(const NVXIntersectionFunctionTable* table,
                                                                     uint64_t index) {
    // The cast relies on the table being this driver's own wrapper; a null table is passed on as
    // null.
    const auto* wrapper = static_cast<const KervoNuvraIntersectionFunctionTable*>(table);
    setVisibleFunctionTable(wrapper ? wrapper->visibleFunctionTable() : nullptr, index);
}
