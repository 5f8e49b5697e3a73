// The core of every encoder: its hardware commands, and the resources and tables that go with them.
#pragma once

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "command/zvka_barrier_tracker.h"
#include "command/zvka_command_buffer_record.h"
#include "command/zvka_data_buffer_allocator.h"
#include "command/zvka_resource_usage.h"
#include "command/zvka_sideband_buffer.h"
#include "hardware/zvka_command_records.h"
#include "kervo/command_buffer_base.h"
#include "kervo/residency_set.h"

class NVXHeap;

namespace ZVK {

struct ZVKTimestampEntry {
    Ref<NVXBuffer> samples;  // the buffer behind a counter heap or a counter sample buffer
    uint32_t index;
};
using TimestampList = std::vector<ZVKTimestampEntry>;

// The API generation that an encoder serves.
enum class CommandEncoding : bool { Classic, Next };

// How far into a fresh command its listing is counted: as it opens, before its first launch or draw lists the device's
// tables, or the whole command, with them.
enum class ListedBy : bool { TheWholeCommand, TheOpening };

// Part of an encoder's context, and used on its thread. It borrows from the command buffer, but may be destroyed after
// it.
class ContextCommon {
public:
    struct Parameters {
        KervoCommandBufferBase& commandBuffer;
        CommandBuffer& record;
        const DataBufferConfigs& dataBufferConfigs;  // borrowed
        const NVXLabeledObject* encoder = nullptr;
        uint64_t encoderTraceID = 0;
    };

    explicit ContextCommon(const Parameters&);

    // Commands. A record starts as zeros but for its header, kind, body size and first-command flag. Growing the open
    // command may move the kernel command buffer, and the record with it: after `extendBody` a reference to the record
    // is found again through `command()`.
    template <class Body>
    HardwareCommand<Body>& newCommand() {
        static_assert(sizeof(HardwareCommand<Body>) % 8 == 0);
        return *static_cast<HardwareCommand<Body>*>(newCommand(Body::kKind, sizeof(Body)));
    }
    // Writes the barriers, the resource-group tail and the label. It does not reset the resource-group usage.
    void endCommand();
    bool isCommandOpen() const { return _isCommandOpen; }
    // For an encoder released without an end: its open work goes. The kernel passes over the command, which leaves
    // the command buffer whole, so that the next encoder's commands are not taken to lie inside it. Fences that the
    // encoder was to update (`leavesFenceUpdates`, also without an open command) then have nothing to update them,
    // which is reported: a later wait for them would not wait for this work.
    void abandonOpenCommand(bool leavesFenceUpdates = false);
    // A parked encoder that is continued goes on in the command that it had open, which thus holds the work of a pass
    // that the application ended; a command begun later holds none.
    void noteOpenCommandHoldsEndedPass() { _openCommandHoldsEndedPass = _isCommandOpen; }
    bool openCommandHoldsEndedPass() const { return _isCommandOpen && _openCommandHoldsEndedPass; }
    // For an encoder released while still open: no command end is written for what it had begun, unless the command
    // holds the work of a pass that was ended, which would go with it; then `endPass` ends the command.
    template <class EndPass>
    void releaseOpenCommand(EndPass&& endPass, bool leavesFenceUpdates) {
        if (openCommandHoldsEndedPass()) {
            std::forward<EndPass>(endPass)();
        } else {
            abandonOpenCommand(leavesFenceUpdates);
        }
    }
    ZVKStreamHardwareCommandRec& command() const { return openCommand().stream; }
    // Adds zeroed bytes, a multiple of 8, to the open command's body.
    uint8_t* extendBody(uint32_t size);
    // Makes the kernel pass over the open command, which must still be ended.
    void skipCommand() { record.skipCommand(command()); }
    // Whether the work of an open command that a refused buffer has left incomplete may be written again in a fresh
    // one, where the pools ask once more: not when the list has no entry left, which the same work fills again, nor in
    // a command buffer that renders nothing, which passes over every command and means to.
    bool mayWriteAgainInFreshCommand() const {
        return kernelResourceList.freeCount() != 0 && !commandBuffer.skipRender();
    }

    // Resources. Once the kernel's list has refused one, the command must be split or skipped.
    bool isResourceListFull() const { return kernelResourceList.validity == 0; }
    // A pool's buffer was refused while the list had entries left: that says nothing of a fresh command's room, which
    // may be given its buffers.
    bool bufferRefusedWithRoom() const { return isResourceListFull() && kernelResourceList.freeCount() > 0; }
    // Whether the encoder declared it, or another resource of its allocation, as a heap's buffer where it declared the
    // heap: each of its commands lists that allocation.
    bool isDeclared(const KervoNuvraResource& resource) const {
        return resource._res.info.allocation && _declaredAllocations.contains(resource.resourceID());
    }
    // What the open command listed as it opened, before any binding: a fresh command opens with the same, so a call
    // costs it no entry for a resource of those allocations. Taken by the pass's context as its commands open.
    void noteListedAsItOpened() {
        const std::span<const HxListedResource> entries = kernelResourceList.entries();
        const std::span<const HxListedResource> opened = entries.subspan(kernelResourceList.segmentStart());
        _listedAsItOpened.clear();
        _listedAsItOpened.reserve(opened.size());
        for (const HxListedResource& entry : opened)
            if (entry.allocation) _listedAsItOpened.push_back(entry.resourceID());
    }
    // The device's tables that the first launch of every command lists, whatever it runs. Small buffers may share
    // their allocations, which then cost a launch no entry of its own.
    void noteListedByEveryLaunch(std::initializer_list<const KervoNuvraResource*> resources) {
        _listedByEveryLaunch.clear();
        for (const KervoNuvraResource* const resource : resources)
            if (resource && resource->_res.info.allocation) _listedByEveryLaunch.push_back(resource->resourceID());
    }
    // Whether the open command has listed its allocation.
    bool isListedNow(const KervoNuvraResource& resource) const {
        if (!resource._res.info.allocation) return false;
        const std::span<const HxListedResource> entries = kernelResourceList.entries();
        return std::ranges::any_of(entries.subspan(kernelResourceList.segmentStart()),
                                   [&](const HxListedResource& entry) {
                                       return entry.allocation && entry.resourceID() == resource.resourceID();
                                   });
    }
    // Whether a fresh command lists its allocation anyway: the encoder declared it, the opening lists it, or the tables
    // that each launch lists share it. Its opening lists the bound state before the tables: as it opens, those count.
    bool isListedAnyway(const KervoNuvraResource& resource, ListedBy by = ListedBy::TheWholeCommand) const {
        if (!resource._res.info.allocation) return false;
        const uint32_t allocation = resource.resourceID();
        return _declaredAllocations.contains(allocation) ||
               std::ranges::find(_listedAsItOpened, allocation) != _listedAsItOpened.end() ||
               (by == ListedBy::TheWholeCommand &&
                std::ranges::find(_listedByEveryLaunch, allocation) != _listedByEveryLaunch.end());
    }
    // Makes the allocation resident; false when the list refuses.
    bool addToKernelList(const KervoNuvraResource& resource, uint32_t usage) {
        return kernelResourceList.add(resource._res.info, usage) != kKervoResourceListFull;
    }
    // Keeps the object alive, if the command buffer retains references.
    void addToAPIList(NVXObject* object) { NVXResourceListAddResource(apiResourceList, object); }
    // For what the driver made for these commands alone, such as a private copy of the programs that a draw or
    // dispatch runs: nobody else holds it, so it stays until the work has completed, whether or not the command
    // buffer retains references.
    void keepForTheWork(Ref<NVXObject> object) {
        addToAPIList(object.get());
        storage.keepUntilCompleted(std::move(object));
    }
    bool addResource(KervoNuvraResource& resource, uint32_t usage) {
        addToAPIList(&resource.object());
        return addToKernelList(resource, usage);
    }
    // The pairs of counter samples, a start and an end, that a command may take, one bit each: a render command's
    // vertex and fragment pairs; a compute or blit command has one.
    static constexpr uint8_t kVertexSamplePair = 1, kFragmentSamplePair = 2, kSoleSamplePair = 1;
    // The GPU writes a command's counter samples into their buffer, which the command must list: false when the list
    // refuses it, and then the command takes no samples. `pairs` are those it has samples to take. They wait for a
    // later command, and are lost if none comes, so a refusal is reported when there are any. A command that takes
    // only some pairs leaves the others waiting as they were. True without a buffer.
    bool listSampleBuffer(NVXBuffer* samples, uint8_t pairs);
    // An encoder's end, after its last command: samples that the last listing left waiting have no command to come, so
    // they are lost, and said to be. `encoder` names the kind of encoder in the report.
    void reportSamplesLeftAtEnd(const char* encoder) const;
    // For encoders whose every command carries the end sample, as a blit encoder's of either back end: the last
    // command that ran holds it, so `pairs` wait exactly when that command did not list their buffer. A command that
    // ends skipped takes no samples, whatever its listing did, and leaves the last that ran to stand.
    void settleSamplesOfEndedCommand(uint8_t pairs, bool skipped, bool listed);
    // Whether any of `pairs` wait for a later command to take them.
    bool samplesWaiting(uint8_t pairs) const { return (_samplePairsWaiting & pairs) != 0; }
    // Samples that an encoder placed and that no command will take; nothing is said where the command buffer renders
    // nothing, which takes no samples and means to.
    void reportSamplesLost(const char* encoder) const;
    // The same for samples that a command was built to take and that it could not: those of `pairs` that a listing left
    // waiting wait no more, so the encoder's end does not tell of them again.
    void reportSamplesLost(const char* encoder, uint8_t pairs);

    // What an encoder declares that it uses holds for the rest of the encoder, however many commands its work ends up
    // in: `addDeclaredResource` lists it as `addResource` does, and `relistDeclaredResources` lists everything declared
    // so far again in a command that the encoder begins afresh.
    bool addDeclaredResource(KervoNuvraResource&, uint32_t usage);
    // Declares without listing, and without the API list: for memory that the caller lists itself.
    void addDeclaredKernelResource(KervoNuvraResource&, uint32_t usage);
    void relistDeclaredResources();
    // Gives the command's group tracker every use declared so far again when groups were declared since the tracker
    // last began afresh, so that a use declared before them is reported under them.
    void takeUpDeclaredUses();
    void useResourceCommon(NVXResource&, uint32_t kernelUsage, uint32_t groupUsage);
    // Both skip null elements.
    void useResourcesCommon(std::span<NVXResource* const>, uint32_t kernelUsage, uint32_t groupUsage);
    // `declared`, when given, hears of each allocation that the heaps bring in.
    void useHeaps(std::span<NVXHeap* const>, uint32_t kernelUsage,
                  const std::function<void(KervoNuvraResource&)>& declared = {});
    // The set takes one entry of the kernel list, which keeps everything in it resident for that command alone; like a
    // declared resource, it is listed again in every command that the encoder begins afresh.
    void useResidencySet(KervoNuvraResidencySet&, uint32_t kernelUsage);

    // Tables. A list may be null.
    bool encodeFences(const CommandFences& fences, bool clear) {
        return FenceEncoder::encode(sideband, clear, command(), fences);
    }
    // A command that cannot list them all, or finds no sideband room for their table, takes none, and says so unless
    // `laterCommandTakesThem`: a command of the same pass that follows at once takes them again, and its time is the
    // one that stands. True when it took them. Given `untold`, what it would say is left there instead, for a caller
    // that knows only later whether the command runs.
    bool encodeTimestampLists(ZVKStreamHardwareCommandRec&, const std::array<const TimestampList*, 4>&,
                              bool laterCommandTakesThem = false, const char** untold = nullptr);
    // The GPU writes a timestamp into its heap's buffer as the command that takes it runs: that command lists it. False
    // when the list refuses.
    bool listTimestampSamples(const ZVKTimestampEntry&);
    // As a timestamp is recorded, while the open command has an entry free: work that fills the list before the command
    // ends then moves to a fresh command, and the timestamp keeps its place in this one. A list that has none is left
    // as it is: the end of the command asks for the buffer again, and takes no samples if it is refused.
    void listTimestampSamplesWhileRoom(const ZVKTimestampEntry& entry) {
        if (kernelResourceList.freeCount() != 0) listTimestampSamples(entry);
    }
    // Timestamps that an encoder asked for and that no command will take, so their slots are never written; nothing
    // is said where the command buffer renders nothing, which takes none and means to.
    void reportTimestampsLost(const char* encoder) const;

    // The buffer that keeps a pass resident across the commands that suspend and resume it, and the work between them:
    // one for the encoder, which the command buffer holds. Taking it puts its pool in use, so every later command of
    // the encoder lists it as it lists the other pools. Null when none can be had.
    KervoNuvraPooledResource* proxyResource();

    // Sets aside, lists and notes the flag that a marker's dispatch sets, and gives its GPU address; 0 when the flag's
    // pool has no room, and then nothing is noted.
    uint64_t addProgressMarker(uint64_t encoderID, uint64_t carrierID);

    // The tokens of the last draw or dispatch, for tools. False when they have been told already.
    bool userDrawTokenIndex(uint32_t* tokenIndexMin, uint32_t* tokenIndexMax);

    Device& device;
    KervoCommandBufferBase& commandBuffer;
    CommandBuffer& record;
    KervoNuvraCommandBufferStorage& storage;
    KervoResourceList& kernelResourceList;
    NVXResourceList* const apiResourceList;  // null when references are not retained
    ResourceGroupUsage& resourceGroupUsage;
    DataBufferAllocator allocator;
    SidebandBufferAllocator sideband;

    const NVXLabeledObject* encoder;  // whose label the commands get; may be null
    // For a context that outlives its encoder: the commands it ends later keep the label that the encoder has now.
    void detachEncoder();
    const uint64_t commandBufferTraceID;
    uint64_t encoderTraceID;
    uint32_t encoderIdentifier;  // under which commands name the encoder; sampled encoders take one of their own
    // Set by a sampled encoder, whose commands (a render encoder's emulated geometry stages' too) carry it beside the
    // identifier, so that tools tell its samples apart.
    bool sampledEncoder = false;

    // Its `deferredUnion` is the command-state word, to which encoders add the stages that they use.
    BarrierTracker barriers;
    bool writesCompressedTextures = false;

    uint32_t userDrawToken = 0;                         // advanced by every draw and dispatch
    uint32_t tokenWindowStart = 0, tokenWindowEnd = 0;  // its values before and after the application's last
    uint32_t firstCountedBatch = 0, lastCountedBatch = 0xFFFFFFFF;  // the counter filter

    // What an ended command says of its encoder: its identifier, whether it samples, and the counted batches. A
    // command that the context hosts for other work names the encoder in the same way.
    EncoderIdentityRec encoderIdentity(bool sampled) const {
        return {encoderIdentifier, sampled, {}, firstCountedBatch, lastCountedBatch};
    }

private:
    std::string _detachedLabel;
    struct Envelope {
        KernelRecordHeader header;
        ZVKStreamHardwareCommandRec stream;
    };

    void* newCommand(HardwareCommandKind, uint32_t bodySize);
    // The open command starts where the cached write position was before the command took its bytes.
    Envelope& openCommand() const {
        return *static_cast<Envelope*>(static_cast<void*>(_writePosition - _openCommandSize));
    }
    // Room for that many bytes at the cached write position.
    void makeRoom(uint32_t size);
    uint8_t* extendCommand(uint32_t size);
    void writeBarriers();
    void writeResourceGroupTail();
    void writeLabel();
    void useOneResource(KervoNuvraResource&, uint32_t kernelUsage, uint32_t groupUsage);
    // Marks `pairs` as waiting for a later command; false, marking nothing, when there are none or the command buffer
    // renders nothing.
    bool leaveSamplesWaiting(uint8_t pairs);

    // The kernel command buffer as this context has written it; the storage learns of it when the command ends.
    uint8_t* _writePosition = nullptr;
    uint8_t* _end = nullptr;
    uint32_t _openCommandSize = 0;
    bool _isCommandOpen = false;
    bool _openCommandHoldsEndedPass = false;
    uint8_t _samplePairsWaiting = 0;      // by the pairs of `listSampleBuffer`
    bool _samplesTakenByLastRun = false;  // whether the last command that ran with samples listed their buffer

    // Each resource once, in the order of its first declaration, with every usage it was declared with. The object
    // is held, so that a command begun late in the encoder never lists memory that is gone.
    struct Declared {
        Ref<NVXResource> object;
        KervoNuvraResource* resource;
        uint32_t usage;
        uint32_t groupUsage = 0;  // as the command's resource-group usage took it; 0 when it was not given one
    };
    std::vector<Declared> _declared;
    std::unordered_map<const KervoNuvraResource*, size_t> _declaredIndex;
    std::unordered_set<uint32_t> _declaredAllocations;
    std::vector<uint32_t> _listedAsItOpened;  // a few entries, kept in the capacity that each opening reuses
    std::vector<uint32_t> _listedByEveryLaunch;
    struct DeclaredSet {
        Ref<KervoNuvraResidencySet> set;
        uint32_t usage;
    };
    std::vector<DeclaredSet> _declaredSets;
};

// Whether the fresh commands of a pass are lost as they open, so that moving work to one would hold none of it. A
// command lost as it opened whose list has no entry left, and that replaced one lost as it opened, shows it: the next
// is opened with the same resources and lost the same way. A refused pool buffer leaves free entries, which a later
// command may be given. Each pass's context keeps one. `held` counts the resources that the pass's slots hold: a fresh
// command lists what they hold now, and only fewer than they held as the last lost command opened may fit in it. One
// whose opening filled its list exactly, refusing nothing, still holds work that lists no more: work whose slots hold
// nothing may fit in it.
//
// What a fresh command lists of the slots depends on the pipeline, so what was learnt holds for the pipeline that it
// was learnt with. It is kept for each pipeline, and holds again once that pipeline is bound again: an application
// that alternates pipelines would otherwise begin a command for each call that no fresh command holds. Learnt with
// another pipeline, it says only what a fresh command would do: the open command, which may hold work that runs, is
// given up for it only where it was lost as it opened itself.
class FreshCommandLoss {
public:
    // What work lists of its own beyond what a fresh command opens with: a fresh command that refused work may still
    // hold work that lists less. An execution of indirect commands lists the command area and the driver's programs;
    // one whose range lies in GPU memory lists the program that reads it too, and the range's buffer unless a fresh
    // command lists that anyway (`rangeOfItsOwn`); one whose commands inherit buffers lists every buffer bound, which a
    // fresh command lists only where the pipeline reads it (`inheritedBuffers`: the entries that adds). A mesh draw
    // lists what the emulated stages' slots hold, which are counted with the bound state while a mesh pipeline is bound
    // (`meshStages`); one drawn from an arguments buffer lists that buffer too, unless a fresh command lists it anyway
    // (`argumentsOfItsOwn`).
    struct OwnListing {
        bool executedCommands, gpuRange;
        size_t inheritedBuffers;
        bool rangeOfItsOwn, meshStages, argumentsOfItsOwn;

        // Whether this lists at least as much as `other` of its own.
        bool covers(const OwnListing& other) const {
            return (executedCommands || !other.executedCommands) && (gpuRange || !other.gpuRange) &&
                   inheritedBuffers >= other.inheritedBuffers && (rangeOfItsOwn || !other.rangeOfItsOwn) &&
                   (meshStages || !other.meshStages) && (argumentsOfItsOwn || !other.argumentsOfItsOwn);
        }
    };

    // Once a command has listed all that it opens with but the bound state.
    void noteListedAllButBindings(const ContextCommon& common) {
        _refusedWithoutBindings = common.isResourceListFull();
        _listFullWithoutBindings = _refusedWithoutBindings || common.kernelResourceList.freeCount() == 0;
    }
    // Once it is open. `replacesOneLost`: the command that it replaced was lost as it opened, and took nothing since
    // that a fresh command could hold. `opensAsFreshOnesDo`: it lists what a fresh command for the pass's work would.
    // One opened while the driver's own kernel is bound lists that kernel's state as well: lost, it shows nothing of
    // them, and what was learnt stands; held, it shows that they are held too.
    // `held(ListedBy)` counts what a fresh command lists again of the bound state. `openingListedOnlyThat`: nothing
    // was listed or refused behind the bound state as it opened, so what its opening counts of it shows what a fresh
    // command's opening would do; an opening that launched the driver's kernel has listed the tables too.
    template <class Held>
    void noteOpened(const ContextCommon& common, bool lostAsItOpened, bool replacesOneLost, bool opensAsFreshOnesDo,
                    Held&& held, bool openingListedOnlyThat = true) {
        _openCommandLost = lostAsItOpened;
        if (lostAsItOpened && !opensAsFreshOnesDo) return;
        const bool wereLost = freshCommandsLose(held);
        _now.lost = lostAsItOpened && common.kernelResourceList.freeCount() == 0 && (replacesOneLost || wereLost);
        // Lost with no more than it opens with, as any fresh command is, whatever the work.
        _now.refusedListing = {};
        // Refused before its first launch or draw listed the tables: a fresh command that opens with as many of the
        // bound state is refused the same way, though the tables share the allocation of one of them.
        if (_now.lost && !_refusedWithoutBindings) {
            _now.held = held(ListedBy::TheWholeCommand);
            _now.heldByTheOpening = openingListedOnlyThat ? held(ListedBy::TheOpening) : SIZE_MAX;
        }
    }
    // Work moved to a command whose list its opening filled found no room there: a fresh command that opens with
    // what the slots held then is as full, and holds none of it either. `heldAsItOpened` counts them as it opened.
    // `listing`: what the work listed of its own.
    void noteHeldNoneOfTheWorkMovedToIt(size_t heldAsItOpened, OwnListing listing = {}) {
        _now = {true, heldAsItOpened, listing};
        _openCommandLost = true;
    }
    // Another pipeline, named by what the application bound: a fresh command lists what it uses, unless what it opens
    // with fills its list already. Then what was learnt stands for the new pipeline too, and is kept for the one that
    // it was learnt with: the next command that opens with room learns anew for the new pipeline only.
    void noteBoundStateChanged(const void* pipeline) {
        if (pipeline == _pipeline) return;
        if (!_listFullWithoutBindings) {
            if (_now.lost) {
                _learnt[_pipeline] = _now;
            } else {
                _learnt.erase(_pipeline);
            }
            const auto found = _learnt.find(pipeline);
            _now = found != _learnt.end() ? found->second : Learnt{};
        } else if (_now.lost) {
            _learnt[_pipeline] = _now;
        }
        _pipeline = pipeline;
    }
    // Whether the open command is lost as it opened, and a fresh command would be lost the same way to work that lists
    // `listing` of its own.
    template <class Held>
    bool lost(Held&& held, OwnListing listing = {}) const {
        return _openCommandLost && freshCommandsLose(held) && listing.covers(_now.refusedListing);
    }

private:
    template <class Held>
    bool freshCommandsLose(Held&& held) const {
        if (!_now.lost) return false;
        if (_refusedWithoutBindings) return true;
        const size_t heldNow = held(ListedBy::TheWholeCommand);
        return (_listFullWithoutBindings && heldNow > 0) || heldNow >= _now.held ||
               held(ListedBy::TheOpening) >= _now.heldByTheOpening;
    }
    struct Learnt {
        bool lost = false;
        size_t held = 0;
        OwnListing refusedListing{};         // by the work that showed it
        size_t heldByTheOpening = SIZE_MAX;  // for a command that its opening filled and refused
    };
    Learnt _now;  // with the bound pipeline
    bool _openCommandLost = false, _listFullWithoutBindings = false, _refusedWithoutBindings = false;
    const void* _pipeline = nullptr;
    // With the pipelines bound before, each that was shown lost; each is the application's and lives as long as the
    // command buffer.
    std::unordered_map<const void*, Learnt> _learnt;
};

}  // namespace ZVK
