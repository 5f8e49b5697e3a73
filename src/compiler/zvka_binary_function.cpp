#include "compiler/zvka_binary_function.h"

#include "programs/zvka_dynamic_library.h"

bool ZVKW9XFamilyBinaryFunction::initWithFunction(Ref<NVXFunction> function) {
    _function = std::move(function);
    switch (_function->functionType()) {
        case NVXFunctionType::Visible: _dylib = ZVKW9XFamilyDynamicLibrary::ofBinaryFunction(*_function); break;
        case NVXFunctionType::Intersection: _ip = _function->vendorPrivate(); break;
        default: break;
    }
    _debugInstrumentationData = _function->debugInstrumentationData();
    return true;
}

bool ZVKW9XFamilyBinaryFunction::initWithDynamicLibrary(Ref<ZVKW9XFamilyDynamicLibrary> library) {
    if (!library) return false;
    _dylib = std::move(library);
    return true;
}

bool ZVKW9XFamilyBinaryFunction::initWithIntersectionProgram(Ref<NVXObject> program) {
    if (!program) return false;
    _ip = std::move(program);
    return true;
}

Ref<ZVKW9XFamilyDynamicLibrary> ZVKW9XFamilyBinaryFunction::dynamicLibrary() const { return _dylib; }
