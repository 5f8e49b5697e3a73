// Turns the function descriptors of the fourth API generation into the function objects that classic factories take.
#pragma once

#include <nuvra/compiler4.h>

#include <functional>
#include <mutex>
#include <optional>

#include "base/queue.h"

namespace ZVK {

// Keeps the first error that it is given. Any thread may record.
class FirstError {
public:
    void record(Ref<NVXError>);
    Ref<NVXError> get() const;
    bool isEmpty() const { return !get(); }

private:
    mutable std::mutex _lock;
    Ref<NVXError> _error;
};

// Where a conversion runs, and what it hands on. Without a group every step runs on the calling thread, and every
// handler has run when the conversion returns. With one, the steps that compile run on the queue once what they wait
// for exists, and each holds the group until its handlers have run.
struct ConversionContext {
    // The context of the conversions that one step waits for.
    ConversionContext nested() const;
    // Runs the step now or, with a group, on the queue once the group of `nested` is empty.
    void defer(const ConversionContext& nested, std::function<void()> step) const;

    NVXBinaryArchives archives;         // what compiling searches first
    Ref<NVXBinaryArchive> destination;  // what is compiled is added to it
    bool failOnArchiveMiss = false;     // and then nothing may be compiled that the archives lack
    std::optional<Platform::WaitGroup> group;
    std::optional<Platform::SerialQueue> queue;  // given with a group
    Ref<NVXDevice> device;
};

using FunctionHandler = std::function<void(Ref<NVXFunction>, Ref<NVXError>)>;
using LibraryHandler = std::function<void(Ref<NVXLibrary>, Ref<NVXError>)>;
// The error is set when a function that the descriptor names could not be made.
using LinkedFunctionsHandler =
    std::function<void(NVXFunctions functions, NVXFunctions privateFunctions, NVXFunctionGroups, Ref<NVXError>)>;

namespace Nuvra4To3ConversionUtility {

// For a function that was named but not made, when nothing said why.
Ref<NVXError> missingFunctionError();

// The handlers are called once each, with a null function when it could not be made (also for a kind of descriptor
// that this driver does not know), and not at all for a null descriptor. A stitched function gives both the function
// and the library that holds it.
void createFunction(const NVX4FunctionDescriptor*, const ConversionContext&, FunctionHandler, LibraryHandler = {});
void createLinkedFunctions(const NVX4StaticLinkingDescriptor&, const ConversionContext&, LinkedFunctionsHandler);

// The classic archives that lend the same files, in order. An archive that the device could not make sets the error.
struct ConvertedArchives {
    NVXBinaryArchives archives;
    Ref<NVXError> error;
};
ConvertedArchives convertBinaryArchives(const std::vector<Ref<NVX4Archive>>&);

}  // namespace Nuvra4To3ConversionUtility

// The functions that the binary functions wrap, which are given their relocations. Empty when one of them is null: a
// function was named that there is none of.
std::optional<NVXFunctions> getBinaryFunctions(const NVX4BinaryFunctions&);

}  // namespace ZVK
