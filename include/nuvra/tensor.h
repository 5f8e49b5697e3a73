#pragma once

#include <nuvra/resource.h>

// A strided array of elements of one type.
class NVXTensor : public NVXResource {};
