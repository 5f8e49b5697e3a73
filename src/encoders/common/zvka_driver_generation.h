// Which copies of the driver's own programs an encoder binds.
#pragma once

#include "encoders/common/zvka_context_common.h"
#include "pipelines/zvka_driver_pipelines.h"

namespace ZVK {

// Each API generation's encoders run copies of their own.
constexpr DriverPipelines::Generation driverGenerationOf(CommandEncoding encoding) {
    return encoding == CommandEncoding::Classic ? DriverPipelines::Generation::Classic
                                                : DriverPipelines::Generation::Next;
}

}  // namespace ZVK
