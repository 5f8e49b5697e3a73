#pragma once

#include <nuvra/library.h>

#include <cstddef>

namespace Platform {

// Sets the error, and gives the null that the caller returns.
std::nullptr_t libraryError(Ref<NVXError>* error, NVXLibraryError code, std::string message);

}  // namespace Platform
