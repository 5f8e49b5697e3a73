// What sampled encoders of every kind share: the profiler's ring of program records, the identifier of each encoder,
// and the program address table that an encoder hands back at its end.
#pragma once

#include <nuvra/command_buffer.h>
#include <nuvra/object.h>
#include <nuvra/program_address_table.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "encoders/common/zvka_programs_tracker.h"

namespace ZVK {

namespace W9X {
class Device;
}

// The next identifier of the device's sampled encoders, render and compute alike. It never is 0xFFFFFFFF.
uint32_t takeSamplingIdentifier(W9X::Device&);

// Which program a record names.
enum class SampledProgram : uint8_t {
    Vertex = 1,
    Fragment = 2,
    Tile = 3,
    Compute = 3,
    Background = 100,
    EndOfTile = 101,
};

// The caller's ring of 24-byte records, one for each program that a draw or dispatch runs; the oldest are overwritten.
// Its capacity is at least 1.
class ProgramInfoRing {
public:
    // Pass programs have no invocation of their own.
    static constexpr uint32_t kWholePass = 0xFFFFFFFF;

    ProgramInfoRing() = default;
    explicit ProgramInfoRing(NVXProgramInfoBuffer buffer) : _buffer(buffer) {}

    // The device names encoders by the second word while its shader sample buffer is mapped, else by the first.
    void write(SampledProgram, uint32_t encoder, uint32_t invocation, bool isSampleBufferMapped, uint64_t codeStart,
               uint64_t codeSize);
    // A coalesced encoder begins the ring again.
    void reset(NVXProgramInfoBuffer buffer) {
        _buffer = buffer;
        _next = 0;
    }

private:
    NVXProgramInfoBuffer _buffer;
    uint32_t _next = 0;
};

// The programs that a sampled encoder has run, gathered while it encodes. Each draw, dispatch or operation of several
// kernels is one user command, whose entries make one array of the table; nested scopes make one command.
class ProgramAddressCapture {
public:
    class Scope {
    public:
        Scope(ProgramAddressCapture* capture, std::string_view label = {}) : _capture(capture) {
            if (_capture) _capture->open(label);
        }
        Scope(const Scope&) = delete;
        ~Scope() {
            if (_capture) _capture->close();
        }

    private:
        ProgramAddressCapture* _capture;
    };

    // Where a program's entries go: the open command's, or the encoder's own outside any.
    NVXMappedBinaries& mappings() { return _depth ? _current : _table.encoderMappings.get(); }
    // The open command's label; empty for draws and dispatches.
    std::string_view label() const { return _label; }
    NVXBinariesByLabel& internalMappings() { return _table.internalMappings.get(); }
    // Files each binary whose identifier has not been seen yet.
    void addBinaries(const NVXBinariesByLabel&);
    // Publishes what the tracker has recorded into the open command, under its label.
    void appendTrackedPrograms(W9X::Device&, StateLoaderProgramsTracker&);

    // Each table stands alone: a coalesced encoder's next table names again what an earlier one named.
    _NVXProgramAddressTable take() {
        _seen.clear();
        return std::exchange(_table, {});
    }
    // A table that goes on receiving what is recorded, for an encoder whose pass ends after the table is handed out.
    _NVXProgramAddressTable share() const { return _table; }
    // What is recorded from here on goes into a table of its own, for the next encoder on the same context.
    void startNextTable() { take(); }
    const _NVXProgramAddressTable& table() const { return _table; }

    StateLoaderProgramsTracker tracker;  // for encoders whose loader has none of its own

private:
    void open(std::string_view label);
    void close();

    _NVXProgramAddressTable _table;
    uint32_t _depth = 0;
    NVXMappedBinaries _current;
    std::string _label;
    std::unordered_set<uint64_t> _seen;
};

}  // namespace ZVK
