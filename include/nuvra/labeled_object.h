#pragma once

#include <string>
#include <string_view>

#include <nuvra/object.h>

class NVXDevice;

// An object that a device made. Its label names it in traces and error reports; an empty label is no label.
class NVXLabeledObject : public NVXObject {
public:
    virtual NVXDevice* device() const = 0;

    // A label may be read while another thread sets it.
    virtual std::string label() const;
    virtual void setLabel(std::string_view label);

private:
    std::string _label;
};
