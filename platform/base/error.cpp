/*
 * Fills in errors and exceptions for callers; a null `error` means that the caller wants no
 * details.
 */
#include <nuvra/error.h>

void NVXSetError(Ref<NVXError>* error, std::string domain, int64_t code, std::string description) {
    if (error) *error = makeRef<NVXError>(std::move(domain), code, std::move(description));
}

NVXException::NVXException(std::string name, const std::string& reason)
    : std::runtime_error(reason), _name(std::move(name)) {}

NVXException::~NVXException() = default;
