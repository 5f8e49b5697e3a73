#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/events.h"
#include "base/settings.h"
#include "base/state.h"

// A test that finds the platform and the driver as a new process would, with events being recorded.
class FreshProcessTest : public testing::Test {
protected:
    FreshProcessTest() { startAfresh(); }
    ~FreshProcessTest() override { Platform::resetState(); }

    static void startAfresh() {
        Platform::resetState();
        Platform::startRecordingEvents();
    }

    template <class Body>
    static std::string standardErrorOf(Body&& body) {
        testing::internal::CaptureStderr();
        body();
        return testing::internal::GetCapturedStderr();
    }
};
