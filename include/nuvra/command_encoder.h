// What all encoders of a generation share. A command buffer has one open encoder at a time.
#pragma once

#include <nuvra/labeled_object.h>
#include <nuvra/types.h>

class NVXCommandEncoder : public NVXLabeledObject {
public:
    virtual void endEncoding() = 0;
};

class NVX4CommandEncoder : public NVXLabeledObject {
public:
    virtual void endEncoding() = 0;
};

// For tools that capture and dump what a command buffer does.
class NVXDebugCommandEncoder : public NVXCommandEncoder {};

class NVX4MachineLearningCommandEncoder : public NVX4CommandEncoder {};
