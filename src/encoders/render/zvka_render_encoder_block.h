// What a render encoder of either generation keeps in one block: its context, with what that is made of.
#pragma once

#include <nuvra/render_pass.h>

#include "command/zvka_command_buffer_record.h"
#include "encoders/render/zvka_render_context.h"

namespace ZVK {

// Built in this order; the context begins the pass's first command. The framebuffer lies elsewhere, as several
// encoders of one pass may share it.
struct RenderEncoderBlock {
    RenderEncoderBlock(KervoCommandBufferBase& commandBuffer, CommandBuffer& record, const NVXLabeledObject& encoder,
                       uint64_t encoderTraceID, const NVXRenderPassDescriptor& pass, Framebuffer& framebuffer,
                       const RenderContext::Config& config)
        : descriptor(pass),
          configs(RenderUSCStateLoader::dataBufferConfigs(record.device.gpu())),
          common({commandBuffer, record, configs, &encoder, encoderTraceID}),
          render(common, framebuffer, descriptor, withPools(config)) {}

    const NVXRenderPassDescriptor descriptor;
    DataBufferConfigs configs;
    ContextCommon common;
    RenderContext render;

private:
    RenderContext::Config withPools(RenderContext::Config config) {
        config.dataBufferConfigs = &configs;
        return config;
    }
};

}  // namespace ZVK
