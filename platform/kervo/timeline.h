#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "kervo/synchronization.h"

class HxKernel;

// The order in which a queue's work happens. No GPU runs it, so a step is done as soon as nothing holds it back, on
// the thread that appended it or removed the obstacle. A timeline that waits keeps itself alive.
class KervoTimeline : public NVXObject {
public:
    struct Step {
        Ref<KervoNuvraEvent> awaitedEvent;
        uint64_t awaitedValue = 0;
        bool isGPUWork = false;  // waits while the kernel holds completions
        std::function<void()> action;
    };

    explicit KervoTimeline(HxKernel&);

    static Step waitFor(KervoNuvraEvent&, uint64_t value);
    static Step signal(KervoNuvraEvent&, uint64_t value);

    // Steps appended together stay together.
    void append(std::vector<Step>);

private:
    void advance();
    bool mustWait(const Step&);

    const Ref<HxKernel> _kernel;
    std::mutex _lock;
    std::deque<Step> _steps;
    bool _isAdvancing = false;  // a thread is taking steps, or an obstacle will resume them
};
