/*
 * Walks a tree of named, specialized and stitched function descriptors and makes each function
 * with classic library and device calls. createFunction picks the maker by kind. A maker first
 * converts the functions it depends on in a nested context, then gives its own compile step to
 * defer, which runs it once those are done. The parts meet in shared, locked state, because
 * handlers may run on the calling thread or on the queue. FirstError carries the first error up to
 * the caller's handler.
 */
#include "pipelines/zvka_function_conversion.h"

#include <nuvra/device.h>

#include "pipelines/zvka_archive4.h"
#include "pipelines/zvka_pipeline_error.h"
#include "runtime/compiler4.h"

namespace ZVK {

// A null error is ignored, so callers pass on the error of each step without testing it. Later
// errors are dropped.
void FirstError::record(Ref<NVXError> error) {
    if (!error) return;
    std::lock_guard guard(_lock);
    if (!_error) _error = std::move(error);
}

Ref<NVXError> FirstError::get() const {
    std::lock_guard guard(_lock);
    return _error;
}

// The copy needs a group of its own. If it shared this one, a step would wait on the very group
// that defer enters on its behalf, and that group would never become empty.
ConversionContext ConversionContext::nested() const {
    ConversionContext nested = *this;
    if (group) nested.group.emplace();
    return nested;
}

void ConversionContext::defer(const ConversionContext& nested, std::function<void()> step) const {
    if (!group) return step();
    // Entered before the wait begins, so that a waiter on the outer group cannot find it empty
    // while this step is pending. The matching leave comes after the step has run its handlers.
    group->enter();
    nested.group->notify(*queue, [group = *group, step = std::move(step)] {
        step();
        group.leave();
    });
}

namespace Nuvra4To3ConversionUtility {
namespace {

Ref<NVXFunction> functionOf(const NVX4LibraryFunctionDescriptor& descriptor) {
    return descriptor.library ? descriptor.library->newFunctionWithName(descriptor.name) : nullptr;
}

// What the steps of one conversion gather, on the calling thread and on the queue alike.
struct Gathered {
    // A null function goes into the list too, but sets isMissing, which makes failure() non-null.
    // Functions stand in order of arrival: with a group, a specialized one may land after a named
    // one that follows it in the descriptor.
    void append(Ref<NVXFunction> function) {
        std::lock_guard guard(lock);
        if (!function) isMissing = true;
        functions.push_back(std::move(function));
    }
    // The first error, or the error of a missing function; null when nothing failed.
    Ref<NVXError> failure() const {
        std::lock_guard guard(lock);
        // An error recorded beside a function that was still made does not count as a failure.
        if (!isMissing) return nullptr;
        const Ref<NVXError> first = errors.get();
        return first ? first : missingFunctionError();
    }

    mutable std::mutex lock;
    NVXFunctions functions;
    bool isMissing = false;
    FirstError errors;
};

// An inner descriptor that is null or itself specialized leaves the library null. The handler then
// gets a null function and no error, and a Gathered that receives this supplies the error through
// failure().
void createSpecializedFunction(const NVX4SpecializedFunctionDescriptor& descriptor, const ConversionContext& context,
                               FunctionHandler onFunction) {
    struct Specialization {
        NVXFunctionDescriptor classic;
        std::mutex lock;
        Ref<NVXLibrary> library;
        FirstError errors;
    };
    const ConversionContext nested = context.nested();
    // Shared, because the step may run on the queue after this function has returned, so it must
    // not refer to the descriptor.
    const auto state = std::make_shared<Specialization>();
    state->classic.constantValues = descriptor.constantValues;
    state->classic.specializedName = descriptor.specializedName;
    state->classic.binaryArchives = context.archives;
    if (context.failOnArchiveMiss) state->classic.options |= NVXFunctionDescriptor::kFailOnBinaryArchiveMiss;

    const NVX4FunctionDescriptor* inner = descriptor.functionDescriptor.get();
    if (const auto* named = inner ? inner->asLibraryFunction() : nullptr) {
        state->library = named->library;
        state->classic.name = named->name;
    } else if (const auto* stitched = inner ? inner->asStitchedFunction() : nullptr) {
        state->classic.name = stitched->functionGraph.functionName;
        // Specialization needs the library, so the function handler is left empty. The step looks
        // the function up in the library by classic.name.
        createFunction(inner, nested, {}, [state](Ref<NVXLibrary> library, Ref<NVXError> error) {
            state->errors.record(std::move(error));
            std::lock_guard guard(state->lock);
            state->library = std::move(library);
        });
    }

    context.defer(nested, [state, destination = context.destination, onFunction = std::move(onFunction)] {
        Ref<NVXLibrary> library;
        {
            std::lock_guard guard(state->lock);
            library = state->library;
        }
        Ref<NVXFunction> function;
        if (library) {
            Ref<NVXError> error;
            function = library->newFunctionWithDescriptor(state->classic, destination.get(), &error);
            state->errors.record(std::move(error));
        }
        if (onFunction) onFunction(std::move(function), state->errors.get());
    });
}

void createStitchedFunction(const NVX4StitchedFunctionDescriptor& descriptor, const ConversionContext& context,
                            FunctionHandler onFunction, LibraryHandler onLibrary) {
    const ConversionContext nested = context.nested();
    const auto state = std::make_shared<Gathered>();
    state->functions.reserve(descriptor.functionDescriptors.size());
    for (const Ref<NVX4FunctionDescriptor>& element : descriptor.functionDescriptors) {
        // A null element is passed over and does not count as missing.
        if (!element) continue;
        if (const auto* named = element->asLibraryFunction()) {
            state->append(functionOf(*named));
        } else if (element->asSpecializedFunction()) {
            createFunction(element.get(), nested, [state](Ref<NVXFunction> function, Ref<NVXError> error) {
                state->errors.record(std::move(error));
                state->append(std::move(function));
            });
        } else if (const auto* stitched = element->asStitchedFunction()) {
            // The nested function is taken from its library by graph name. Without a library a
            // null is appended, which stops the outer stitching.
            createFunction(
                element.get(), nested, {},
                [state, name = stitched->functionGraph.functionName](Ref<NVXLibrary> library, Ref<NVXError> error) {
                    state->errors.record(std::move(error));
                    state->append(library ? library->newFunctionWithName(name) : nullptr);
                });
        }
    }

    NVXStitchedLibraryDescriptor classic{.functionGraphs = {descriptor.functionGraph},
                                         .binaryArchives = context.archives};
    if (context.failOnArchiveMiss) classic.options |= NVXStitchedLibraryDescriptor::kFailOnBinaryArchiveMiss;
    context.defer(nested, [state, classic = std::move(classic), device = context.device,
                           destination = context.destination, name = descriptor.functionGraph.functionName,
                           onFunction = std::move(onFunction), onLibrary = std::move(onLibrary)]() mutable {
        Ref<NVXLibrary> library;
        // Stitching is skipped when a part is missing. If no part gave an error, this records the
        // missing-function error for the handlers; otherwise the first error is already there and
        // the call changes nothing.
        if (const Ref<NVXError> failure = state->failure()) {
            state->errors.record(failure);
        } else {
            {
                std::lock_guard guard(state->lock);
                classic.functions = state->functions;
            }
            // The first error of the parts stays.
            Ref<NVXError> error;
            library = device->newLibraryWithStitchedDescriptor(classic, destination.get(),
                                                               state->errors.isEmpty() ? &error : nullptr);
            state->errors.record(std::move(error));
        }
        // The function handler runs before the library handler, and either may be empty. A null
        // library gives a null function.
        if (onFunction) onFunction(library ? library->newFunctionWithName(name) : nullptr, state->errors.get());
        if (onLibrary) onLibrary(library, state->errors.get());
    });
}

}  // namespace

Ref<NVXError> missingFunctionError() {
    return makePipelineError(PipelineError::Internal, "Internal error creating function");
}

// A null descriptor returns before any handler, so a list may hold nulls without causing an error.
// onLibrary is called for stitched functions and unknown kinds; for a named or specialized
// function it is dropped.
void createFunction(const NVX4FunctionDescriptor* descriptor, const ConversionContext& context,
                    FunctionHandler onFunction, LibraryHandler onLibrary) {
    if (!descriptor) return;
    if (const auto* named = descriptor->asLibraryFunction()) {
        if (onFunction) onFunction(functionOf(*named), nullptr);
    } else if (const auto* specialized = descriptor->asSpecializedFunction()) {
        createSpecializedFunction(*specialized, context, std::move(onFunction));
    } else if (const auto* stitched = descriptor->asStitchedFunction()) {
        createStitchedFunction(*stitched, context, std::move(onFunction), std::move(onLibrary));
    } else {
        // A function was named, so its stage must hear that none could be made.
        if (onFunction) onFunction(nullptr, nullptr);
        if (onLibrary) onLibrary(nullptr, nullptr);
    }
}

void createLinkedFunctions(const NVX4StaticLinkingDescriptor& linking, const ConversionContext& context,
                           LinkedFunctionsHandler handler) {
    // Each function that was made, under the descriptor it was made from, in the order of making.
    struct Linking {
        Gathered functions, privateFunctions;
        std::mutex lock;
        std::vector<std::pair<Ref<NVX4FunctionDescriptor>, Ref<NVXFunction>>> made;

        // Identity is tried on the whole list before equality, so a descriptor finds the function
        // made from itself. With equal descriptors A and B made in that order, find(B) gives B's
        // function, though A also compares equal.
        Ref<NVXFunction> find(const NVX4FunctionDescriptor& descriptor) {
            std::lock_guard guard(lock);
            for (const auto& [key, function] : made) {
                if (key.get() == &descriptor) return function;
            }
            for (const auto& [key, function] : made) {
                if (key->isEqual(descriptor)) return function;
            }
            return nullptr;
        }
    };
    ConversionContext nested = context.nested();
    // Linked functions may be compiled when the archives lack them, even if the caller's context
    // forbids it. nested() copies the flag, so this also holds for the parts of each linked
    // function.
    nested.failOnArchiveMiss = false;
    const auto state = std::make_shared<Linking>();
    const auto convert = [&](const NVX4FunctionDescriptors& descriptors, Gathered Linking::*into) {
        (state.get()->*into).functions.reserve(descriptors.size());
        for (const Ref<NVX4FunctionDescriptor>& descriptor : descriptors) {
            createFunction(descriptor.get(), nested,
                           [state, into, descriptor](Ref<NVXFunction> function, Ref<NVXError> error) {
                               Gathered& gathered = state.get()->*into;
                               gathered.errors.record(std::move(error));
                               if (function) {
                                   std::lock_guard guard(state->lock);
                                   state->made.emplace_back(descriptor, function);
                               }
                               gathered.append(std::move(function));
                           });
        }
    };
    convert(linking.functionDescriptors, &Linking::functions);
    convert(linking.privateFunctionDescriptors, &Linking::privateFunctions);

    context.defer(nested, [state, groups = linking.groups, handler = std::move(handler)] {
        NVXFunctionGroups made;
        for (const auto& [name, members] : groups) {
            // Looking up the name creates the group, so a group none of whose members was made
            // still reaches the handler, empty.
            NVXFunctions& group = made[name];
            for (const Ref<NVX4FunctionDescriptor>& member : members) {
                if (Ref<NVXFunction> function = member ? state->find(*member) : nullptr)
                    group.push_back(std::move(function));
            }
        }
        // A failure among the public functions takes precedence over one among the private ones.
        // The lists are handed over in either case and may hold nulls when the error is set.
        Ref<NVXError> failure = state->functions.failure();
        if (!failure) failure = state->privateFunctions.failure();
        std::unique_lock guard(state->functions.lock), privateGuard(state->privateFunctions.lock);
        NVXFunctions functions = state->functions.functions, privateFunctions = state->privateFunctions.functions;
        // Both locks are released before the handler, which is the caller's code and may take
        // long.
        guard.unlock();
        privateGuard.unlock();
        handler(std::move(functions), std::move(privateFunctions), std::move(made), std::move(failure));
    });
}

// A failed archive does not end the loop: with archives A, B and C where B fails, the result holds
// A and C together with B's error.
ConvertedArchives convertBinaryArchives(const std::vector<Ref<NVX4Archive>>& archives) {
    ConvertedArchives converted;
    for (const Ref<NVX4Archive>& archive : archives) {
        if (!archive) continue;
        const auto& classic =
            static_cast<ZVKW9XFamilyArchive_nvxnext&>(*archive).pipelineFactory().getOrCreateBinaryArchive();
        if (classic.archive) {
            converted.archives.push_back(classic.archive);
        } else if (!converted.error) {
            converted.error =
                classic.error ? classic.error
                              : makePipelineError(PipelineError::Internal, "Internal error creating binary archive");
        }
    }
    return converted;
}

}  // namespace Nuvra4To3ConversionUtility

// An empty input gives an empty list, not nullopt. Relocations are set on the wrapped function
// objects themselves, so when a null turns up midway, the functions before it have already been
// changed.
std::optional<NVXFunctions> getBinaryFunctions(const NVX4BinaryFunctions& binaries) {
    NVXFunctions functions;
    functions.reserve(binaries.size());
    for (const Ref<NVX4BinaryFunction>& binary : binaries) {
        if (!binary) return std::nullopt;
        Ref<NVXFunction> function = static_cast<const _NVX4BinaryFunction&>(*binary).function();
        function->setRelocations(binary->relocations());
        functions.push_back(std::move(function));
    }
    return functions;
}

}  // namespace ZVK
