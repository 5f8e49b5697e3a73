// Two threads that take turns, for tests of what a thread gets back from caches that every thread shares.
#pragma once

#include <functional>
#include <semaphore>
#include <thread>

// Runs `there` on a second thread, then `here` on this one, then `thereAgain` on the second thread.
inline void takeTurns(const std::function<void()>& there, const std::function<void()>& here,
                      const std::function<void()>& thereAgain) {
    std::binary_semaphore ran{0}, resumed{0};
    std::thread other([&] {
        there();
        ran.release();
        resumed.acquire();
        thereAgain();
    });
    ran.acquire();
    here();
    resumed.release();
    other.join();
}
