// How tools find the driver's debug command encoder, which nothing in the driver makes.
#pragma once

#include <string>
#include <string_view>

#include <nuvra/command_encoder.h>

class KervoNuvraCommandBuffer;

// Allocates the encoder and initialises it with the command buffer. Null when that fails.
using KervoDebugEncoderFactory = Ref<NVXDebugCommandEncoder> (*)(KervoNuvraCommandBuffer&);

// Keeps a class registered for as long as it lives. The driver defines one at namespace scope.
class KervoDebugEncoderClassRegistration {
public:
    KervoDebugEncoderClassRegistration(std::string_view className, KervoDebugEncoderFactory);
    ~KervoDebugEncoderClassRegistration();

    KervoDebugEncoderClassRegistration(const KervoDebugEncoderClassRegistration&) = delete;
    KervoDebugEncoderClassRegistration& operator=(const KervoDebugEncoderClassRegistration&) = delete;

private:
    std::string _className;
};

// Null when no such class is registered.
KervoDebugEncoderFactory KervoFindDebugEncoderClass(std::string_view className);
