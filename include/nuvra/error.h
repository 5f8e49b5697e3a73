#pragma once

#include <nuvra/object.h>

#include <stdexcept>
#include <string>

// Why a call failed. Calls take a `Ref<NVXError>*`, which may be null.
class NVXError final : public NVXObject {
public:
    NVXError(std::string domain, int64_t code, std::string description)
        : _domain(std::move(domain)), _code(code), _description(std::move(description)) {}

    const std::string& domain() const { return _domain; }
    int64_t code() const { return _code; }
    const std::string& localizedDescription() const { return _description; }

private:
    const std::string _domain;
    const int64_t _code;
    const std::string _description;
};

// Fills an error out-parameter, if the caller gave one.
void NVXSetError(Ref<NVXError>* error, std::string domain, int64_t code, std::string description);

// Thrown by the few calls that are defined to raise.
class NVXException : public std::runtime_error {
public:
    NVXException(std::string name, const std::string& reason);
    ~NVXException() override;

    const std::string& name() const { return _name; }
    std::string reason() const { return what(); }

private:
    std::string _name;
};
