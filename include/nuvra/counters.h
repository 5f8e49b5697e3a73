#pragma once

#include <nuvra/labeled_object.h>

// Receives the timestamps that classic encoders sample.
class NVXCounterSampleBuffer : public NVXLabeledObject {};

// Receives the timestamps that fourth-generation encoders write.
class NVX4CounterHeap : public NVXLabeledObject {};
