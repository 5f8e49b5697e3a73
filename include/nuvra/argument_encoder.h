#pragma once

#include <nuvra/labeled_object.h>

// Writes resources and constants into an argument buffer, in the layout that a shader reads.
class NVXArgumentEncoder : public NVXLabeledObject {};

// The bindings of fourth-generation draws and dispatches.
class NVX4ArgumentTable : public NVXLabeledObject {};
