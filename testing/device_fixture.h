#pragma once

#include <gtest/gtest.h>

#include <nuvra/nuvra.h>

#include "testing/device_harness.h"

namespace Testing {

// The base of every test that needs a device. It fails the test for whatever the harness finds wrong.
class DeviceFixture : public ::testing::Test, public DeviceHarness {
protected:
    // Not `TearDown`: the members of a derived fixture must have gone first.
    ~DeviceFixture() override {
        for (const std::string& problem : finish()) ADD_FAILURE() << problem;
    }
};

}  // namespace Testing
