/*
 * Compares function descriptors by value, descending into nested ones. Each isEqual first asks the
 * other descriptor for its own kind and gets null for a different one, so descriptors of different
 * kinds are unequal.
 */
#include <nuvra/function_descriptor4.h>

#include <algorithm>

namespace {

bool areEqual(const Ref<NVX4FunctionDescriptor>& a, const Ref<NVX4FunctionDescriptor>& b) {
    // Two nulls are equal, and a null never equals a descriptor; isEqual is called only when both
    // exist.
    return a && b ? a->isEqual(*b) : a == b;
}

}  // namespace

bool NVX4LibraryFunctionDescriptor::isEqual(const NVX4FunctionDescriptor& descriptor) const {
    const auto* other = descriptor.asLibraryFunction();
    return other && library == other->library && name == other->name;
}

bool NVX4SpecializedFunctionDescriptor::isEqual(const NVX4FunctionDescriptor& descriptor) const {
    const auto* other = descriptor.asSpecializedFunction();
    return other && constantValues == other->constantValues && specializedName == other->specializedName &&
           areEqual(functionDescriptor, other->functionDescriptor);
}

bool NVX4StitchedFunctionDescriptor::isEqual(const NVX4FunctionDescriptor& descriptor) const {
    const auto* other = descriptor.asStitchedFunction();
    // Order and count matter: {f, g} differs from {g, f}.
    return other && functionGraph == other->functionGraph &&
           std::ranges::equal(functionDescriptors, other->functionDescriptors, areEqual);
}
