#pragma once

#include <gtest/gtest.h>

#include <nuvra/nuvra.h>

#include "testing/device_harness.h"

namespace Testing {

// The base of every test that needs a device. It fails the test for whatever the harness finds wrong.
class DeviceFixture : public ::testing::Test, public DeviceHarness {
protected:
    // A 64 by 64 RGBA8 texture that shaders may use as `usage` says.
    Ref<NVXTexture> newShaderTexture(NVXTextureUsage usage = NVXTextureUsage::ShaderRead) {
        return device().newTextureWithDescriptor({.textureType = NVXTextureType::Type2D,
                                                  .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                                  .width = 64,
                                                  .height = 64,
                                                  .usage = usage});
    }
    // Not `TearDown`: the members of a derived fixture must have gone first.
    ~DeviceFixture() override {
        for (const std::string& problem : finish()) ADD_FAILURE() << problem;
    }
};

}  // namespace Testing
