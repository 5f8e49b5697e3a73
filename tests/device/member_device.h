#pragma once

#include "core/fresh_process.h"
#include "device/zvka_device_template.h"
#include "kernel/kernel.h"
#include "runtime/device_registry.h"

// Creates devices as the runtime does, and checks that they leave nothing behind in the kernel.
class MemberDeviceTest : public FreshProcessTest {
protected:
    ~MemberDeviceTest() override { expectNothingLeft(); }

    static HxKernel& kernel() { return HxKernel::shared(); }

    static Ref<ZVKW9XFamilyDevice> create(const char* className = "ZVKW9ADevice", uint32_t port = kHxAcceleratorPort) {
        return staticRefCast<ZVKW9XFamilyDevice>(Platform::findDeviceClass(className)(port));
    }

    static void expectNothingLeft() {
        EXPECT_EQ(kernel().liveAllocations(), 0u);
        EXPECT_EQ(kernel().connections().size(), 0u);
    }
};
