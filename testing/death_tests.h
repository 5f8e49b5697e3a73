// Death tests in a process that has threads.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

// A process with threads must not simply fork, so its death tests start the test program again. An emulator of
// another processor cannot start a program from inside one, and a fork of it can hang on a lock that another thread
// held: there the test is skipped. It runs in every native build.
#define W9X_USE_THREADSAFE_DEATH_TESTS()                                                           \
    do {                                                                                           \
        if (std::getenv("W9X_EMULATED")) GTEST_SKIP() << "an emulated process cannot start again"; \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                            \
    } while (false)
