#include "kervo/timeline.h"

#include "kernel/kernel.h"

KervoTimeline::KervoTimeline(HxKernel& kernel) : _kernel(&kernel) {}

KervoTimeline::Step KervoTimeline::waitFor(KervoNuvraEvent& event, uint64_t value) {
    return {.awaitedEvent = &event, .awaitedValue = value};
}

KervoTimeline::Step KervoTimeline::signal(KervoNuvraEvent& event, uint64_t value) {
    return {.action = [event = Ref(&event), value] { event->setSignaledValue(value); }};
}

void KervoTimeline::append(std::vector<Step> steps) {
    {
        std::lock_guard guard(_lock);
        for (Step& step : steps) _steps.push_back(std::move(step));
        if (std::exchange(_isAdvancing, true)) return;
    }
    advance();
}

bool KervoTimeline::mustWait(const Step& step) {
    const auto resume = [self = Ref(this)] { self->advance(); };
    if (step.awaitedEvent) return step.awaitedEvent->defersUntil(step.awaitedValue, resume);
    return step.isGPUWork && _kernel->defersCompletion(resume);
}

void KervoTimeline::advance() {
    const Ref<KervoTimeline> self = this;  // an action may release the queue
    while (true) {
        Step step;
        {
            std::lock_guard guard(_lock);
            if (_steps.empty()) {
                _isAdvancing = false;
                return;
            }
            if (mustWait(_steps.front())) return;
            step = std::move(_steps.front());
            _steps.pop_front();
        }
        if (step.action) step.action();
    }
}
