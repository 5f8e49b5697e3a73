// One function compiled apart, as the fourth API generation names it to pipelines.
#pragma once

#include <nuvra/library.h>

#include "runtime/compiler4.h"

class ZVKW9XFamilyDynamicLibrary;

// Holds the function and, for a visible or an intersection function, the object that holds its code.
class ZVKW9XFamilyBinaryFunction final : public _NVX4BinaryFunction {
public:
    // The function must not be null.
    bool initWithFunction(Ref<NVXFunction>);
    // False for a null argument.
    bool initWithDynamicLibrary(Ref<ZVKW9XFamilyDynamicLibrary>);
    bool initWithIntersectionProgram(Ref<NVXObject>);

    Ref<NVXFunction> function() const override { return _function; }
    std::string name() const override { return _function ? _function->name() : std::string(); }
    NVXFunctionType functionType() const override { return _function ? _function->functionType() : NVXFunctionType{}; }

    Ref<ZVKW9XFamilyDynamicLibrary> dynamicLibrary() const;
    Ref<NVXObject> intersectionProgram() const { return _ip; }
    Ref<NVXDebugInstrumentationData> debugInstrumentationData() const { return _debugInstrumentationData; }

private:
    // At most one of the first two is set.
    Ref<ZVKW9XFamilyDynamicLibrary> _dylib;
    Ref<NVXObject> _ip;
    Ref<NVXFunction> _function;
    Ref<NVXDebugInstrumentationData> _debugInstrumentationData;
};
