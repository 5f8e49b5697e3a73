// What encoding costs the application: draws and dispatches with and without state changes, a whole command buffer,
// a device, many threads, long passes and many live resources. Everything goes through the loaded module, on a device
// made with no observer of submissions, so that nothing decodes or checks what the kernel receives.
//
// W9X_BENCH_ITERATIONS fixes the iterations of every benchmark, and so runs each once, for `count-instructions`.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <ctime>

#include <nuvra/nuvra.h>

namespace {

// Each thread counts its own, so that threads that draw side by side each report theirs.
thread_local uint64_t tAllocations = 0;

uint64_t allocations() { return tAllocations; }

}  // namespace

// Counts every heap allocation of the process, the driver's included.
void* operator new(size_t size) {
    ++tAllocations;
    if (void* pointer = std::malloc(size ? size : 1)) return pointer;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* pointer) noexcept { std::free(pointer); }
void operator delete[](void* pointer) noexcept { std::free(pointer); }
void operator delete(void* pointer, size_t) noexcept { std::free(pointer); }
void operator delete[](void* pointer, size_t) noexcept { std::free(pointer); }

namespace {

const NVXFunctionDescription kVertex{
    .name = "vertex", .type = NVXFunctionType::Vertex, .buffers = {{.index = 0}}, .outputs = {{{"uv"}}}};
const NVXFunctionDescription kOtherVertex{
    .name = "other_vertex", .type = NVXFunctionType::Vertex, .buffers = {{.index = 0}}, .outputs = {{{"uv"}}}};
const NVXFunctionDescription kFragment{.name = "fragment", .type = NVXFunctionType::Fragment, .fragment = {{{"uv"}}}};
const NVXFunctionDescription kKernel{.name = "kernel", .buffers = {{.index = 0}, {.index = 1, .written = true}}};

constexpr uint64_t kSide = 256;
constexpr NVXSize kGroups{4, 4, 1}, kGroup{16, 16, 1};

Ref<NVXFunction> newFunction(NVXDevice& device, const NVXFunctionDescription& description) {
    return device.newLibraryWithDescription({{description}})->newFunctionWithName(description.name);
}

// The device and what every benchmark draws with, made once.
struct Scene {
    Ref<NVXDevice> device;
    Ref<NVXRenderPipelineState> draw, otherDraw;
    Ref<NVXComputePipelineState> compute;
    Ref<NVXTexture> target;
    Ref<NVXBuffer> vertices, results;

    Scene() {
        Ref<NVXError> error;
        device = NVXCreateDevice(NVXFamilyMember::W9A, &error);
        if (!device) fail("no device", error);
        draw = renderPipeline(kVertex);
        otherDraw = renderPipeline(kOtherVertex);
        NVXComputePipelineDescriptor computeDescriptor;
        computeDescriptor.computeFunction = newFunction(*device, kKernel);
        compute =
            device->newComputePipelineStateWithDescriptor(&computeDescriptor, NVXPipelineOption::None, nullptr, &error);
        if (!compute) fail("no compute pipeline", error);
        target = device->newTextureWithDescriptor({.width = kSide,
                                                   .height = kSide,
                                                   .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                                   .usage = NVXTextureUsage::RenderTarget});
        vertices = device->newBufferWithLength(4096, NVXResourceOptions{});
        results = device->newBufferWithLength(4096, NVXResourceOptions::StorageModePrivate);
        if (!target || !vertices || !results) fail("no memory", nullptr);
    }

    Ref<NVXRenderPipelineState> renderPipeline(const NVXFunctionDescription& vertex) {
        NVXRenderPipelineDescriptor descriptor;
        descriptor.vertexFunction = newFunction(*device, vertex);
        descriptor.fragmentFunction = newFunction(*device, kFragment);
        descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
        Ref<NVXError> error;
        Ref<NVXRenderPipelineState> state =
            device->newRenderPipelineStateWithDescriptor(&descriptor, NVXPipelineOption::None, nullptr, &error);
        if (!state) fail("no render pipeline", error);
        return state;
    }

    [[noreturn]] static void fail(const char* what, const Ref<NVXError>& error) {
        std::fprintf(stderr, "%s: %s\n", what, error ? error->localizedDescription().c_str() : "no reason given");
        std::exit(2);
    }
};

Scene& scene() {
    static Scene made;
    return made;
}

void commitAndWait(NVXCommandBuffer& commandBuffer) {
    commandBuffer.commit();
    commandBuffer.waitUntilCompleted();
}

// The time of that clock.
double seconds(clockid_t clock) {
    timespec time{};
    clock_gettime(clock, &time);
    return static_cast<double>(time.tv_sec) + 1e-9 * static_cast<double>(time.tv_nsec);
}

// A render pass on its own command buffer, ended and committed and begun again after `drawsPerPass` draws, so that
// the cost of a draw includes its share of the pass.
class RenderPasses {
public:
    RenderPasses(const Scene& scene, NVXCommandQueue& queue, uint64_t drawsPerPass)
        : _scene(scene), _queue(queue), _drawsPerPass(drawsPerPass) {
        begin();
    }
    ~RenderPasses() { end(); }

    NVXRenderCommandEncoder& encoder() { return *_encoder; }
    // After each draw.
    void drew() {
        if (++_draws < _drawsPerPass) return;
        const uint64_t before = allocations();
        const double cpuBefore = seconds(CLOCK_THREAD_CPUTIME_ID);
        end();
        begin();
        _passCpuSeconds += seconds(CLOCK_THREAD_CPUTIME_ID) - cpuBefore;
        _passAllocations += allocations() - before;
    }
    // Those made in ending, committing and beginning passes, from the first draw on.
    uint64_t passAllocations() const { return _passAllocations; }
    // The CPU time of this thread spent there.
    double passCpuSeconds() const { return _passCpuSeconds; }

private:
    void begin() {
        _commandBuffer = _queue.commandBuffer();
        NVXRenderPassDescriptor pass;
        pass.colorAttachments[0].texture = _scene.target;
        pass.colorAttachments[0].loadAction = NVXLoadAction::Clear;
        _encoder = _commandBuffer->renderCommandEncoderWithDescriptor(pass);
        _encoder->setRenderPipelineState(_scene.draw.get());
        _encoder->setVertexBuffer(_scene.vertices.get(), 0, 0);
        _draws = 0;
    }
    void end() {
        _encoder->endEncoding();
        commitAndWait(*_commandBuffer);
        _encoder = nullptr;
        _commandBuffer = nullptr;
    }

    const Scene& _scene;
    NVXCommandQueue& _queue;
    const uint64_t _drawsPerPass;
    uint64_t _draws = 0, _passAllocations = 0;
    double _passCpuSeconds = 0;
    Ref<NVXCommandBuffer> _commandBuffer;
    Ref<NVXRenderCommandEncoder> _encoder;
};

// Reports the heap allocations of the timing loop per iteration, when `allocationsBefore` was read just before it:
// "allocs" all of them, "allocs_draw" those left when the ones of pass boundaries, `inPasses`, are taken away.
void reportAllocations(benchmark::State& state, uint64_t allocationsBefore, uint64_t inPasses = 0) {
    const uint64_t all = allocations() - allocationsBefore;
    const auto perIteration = [&](uint64_t count) {
        return benchmark::Counter(static_cast<double>(count) / state.iterations(), benchmark::Counter::kAvgThreads);
    };
    state.counters["allocs"] = perIteration(all);
    state.counters["allocs_draw"] = perIteration(all - inPasses);
    state.SetItemsProcessed(state.iterations());
}

// What each iteration adds to a draw that changes nothing.
enum class Change { None, BufferOffset, Pipeline };

void drawLoop(benchmark::State& state, Change change, uint64_t drawsPerPass, const Scene& on = scene()) {
    const Ref<NVXCommandQueue> queue = on.device->newCommandQueue();
    RenderPasses passes(on, *queue, drawsPerPass);
    NVXRenderPipelineState* const pipelines[] = {on.otherDraw.get(), on.draw.get()};
    uint64_t turn = 0;
    // A first pass warms the pools.
    for (uint64_t i = 0; i < drawsPerPass; ++i) {
        passes.encoder().drawPrimitives(NVXPrimitiveType::Triangle, 0, 3, 1, 0);
        passes.drew();
    }
    const uint64_t allocationsBefore = allocations(), passAllocationsBefore = passes.passAllocations();
    const double passCpuBefore = passes.passCpuSeconds();
    for (auto _ : state) {
        NVXRenderCommandEncoder& encoder = passes.encoder();
        ++turn;
        if (change == Change::BufferOffset) encoder.setVertexBufferOffset(16 * (turn & 1), 0, 0);
        if (change == Change::Pipeline) encoder.setRenderPipelineState(pipelines[turn & 1]);
        encoder.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3, 1, 0);
        passes.drew();
    }
    reportAllocations(state, allocationsBefore, passes.passAllocations() - passAllocationsBefore);
    // The share of a draw's CPU time spent in ending, committing and beginning passes.
    state.counters["pass_ns"] =
        benchmark::Counter(1e9 * (passes.passCpuSeconds() - passCpuBefore) / static_cast<double>(state.iterations()),
                           benchmark::Counter::kAvgThreads);
}

void BM_Draw(benchmark::State& state) { drawLoop(state, Change::None, state.range(0)); }
void BM_DrawAfterBufferOffset(benchmark::State& state) { drawLoop(state, Change::BufferOffset, state.range(0)); }
void BM_DrawAfterPipeline(benchmark::State& state) { drawLoop(state, Change::Pipeline, state.range(0)); }

// Draws that change nothing while `state.range(0)` buffers are alive on the device.
void BM_DrawWithLiveResources(benchmark::State& state) {
    std::vector<Ref<NVXBuffer>> live;
    for (int64_t i = 0; i < state.range(0); ++i) {
        live.push_back(scene().device->newBufferWithLength(256, NVXResourceOptions{}));
        if (!live.back()) return state.SkipWithError("no memory for the live buffers");
    }
    drawLoop(state, Change::None, 1000);
}

// Dispatches on one encoder, ended, committed and begun again after `dispatchesPerEncoder`; with `changeOffset`, each
// one after a change of a buffer's offset.
void dispatchLoop(benchmark::State& state, bool changeOffset, uint64_t dispatchesPerEncoder) {
    const Ref<NVXCommandQueue> queue = scene().device->newCommandQueue();
    Ref<NVXCommandBuffer> commandBuffer;
    Ref<NVXComputeCommandEncoder> encoder;
    uint64_t dispatches = 0, encoderAllocations = 0;
    const auto begin = [&] {
        commandBuffer = queue->commandBuffer();
        encoder = commandBuffer->computeCommandEncoder();
        encoder->setComputePipelineState(scene().compute.get());
        encoder->setBuffer(scene().vertices.get(), 0, 0);
        encoder->setBuffer(scene().results.get(), 0, 1);
        dispatches = 0;
    };
    const auto dispatch = [&](uint64_t offset) {
        if (changeOffset) encoder->setBufferOffset(offset, 0, 0);
        encoder->dispatchThreadgroups(kGroups, kGroup);
        if (++dispatches < dispatchesPerEncoder) return;
        const uint64_t before = allocations();
        encoder->endEncoding();
        commitAndWait(*commandBuffer);
        begin();
        encoderAllocations += allocations() - before;
    };
    begin();
    for (uint64_t i = 0; i < dispatchesPerEncoder; ++i) dispatch(16 * (i & 1));
    uint64_t turn = 0;
    const uint64_t allocationsBefore = allocations(), encoderAllocationsBefore = encoderAllocations;
    for (auto _ : state) dispatch(16 * (++turn & 1));
    reportAllocations(state, allocationsBefore, encoderAllocations - encoderAllocationsBefore);
    encoder->endEncoding();
    commitAndWait(*commandBuffer);
}

void BM_Dispatch(benchmark::State& state) { dispatchLoop(state, false, state.range(0)); }
void BM_DispatchAfterBufferOffset(benchmark::State& state) { dispatchLoop(state, true, state.range(0)); }

// A command buffer with one render pass and one draw, made, encoded, committed and waited for.
void BM_CommandBufferOneDraw(benchmark::State& state) {
    const Ref<NVXCommandQueue> queue = scene().device->newCommandQueue();
    const auto once = [&] {
        RenderPasses passes(scene(), *queue, 1);
        passes.encoder().drawPrimitives(NVXPrimitiveType::Triangle, 0, 3, 1, 0);
    };
    for (int warm = 0; warm < 16; ++warm) once();
    const uint64_t allocationsBefore = allocations();
    for (auto _ : state) once();
    reportAllocations(state, allocationsBefore);
}

// The resident set of the process, from the kernel's own account.
double residentMiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + std::string(field).size(), nullptr) / 1024;
    }
    return 0;
}

double gResidentAtStart = 0;  // read first thing in main

// A device and its first queue, made and released. The first one also gives the growth of the resident set since the
// program started; it runs before anything else has made a device.

void BM_CreateDevice(benchmark::State& state) {
    static double grown = -1;
    for (auto _ : state) {
        Ref<NVXError> error;
        Ref<NVXDevice> device = NVXCreateDevice(NVXFamilyMember::W9A, &error);
        Ref<NVXCommandQueue> queue = device ? device->newCommandQueue() : nullptr;
        if (!queue) return state.SkipWithError("no device");
        if (grown < 0) grown = residentMiB("VmRSS:") - gResidentAtStart;
    }
    state.counters["first_MiB"] = grown;
}

// What one thread of a threaded benchmark did with its time, since on a shared machine the threads may wait for a core
// as long as they run: "cpu_ns" is its CPU time per item (it grows when threads fight over memory that they share),
// "running" the share of the wall time that it ran, and "sleeps" how often per 1,000 items it went to sleep of its own
// accord (on a lock, or for the GPU at the end of a pass).
class ThreadTimes {
public:
    ThreadTimes() : _cpu(seconds(CLOCK_THREAD_CPUTIME_ID)), _wall(seconds(CLOCK_MONOTONIC)), _sleeps(sleeps()) {}

    void report(benchmark::State& state, uint64_t items) const {
        const double cpu = seconds(CLOCK_THREAD_CPUTIME_ID) - _cpu, wall = seconds(CLOCK_MONOTONIC) - _wall;
        const auto perThread = [](double value) { return benchmark::Counter(value, benchmark::Counter::kAvgThreads); };
        state.counters["cpu_ns"] = perThread(1e9 * cpu / static_cast<double>(items));
        state.counters["running"] = perThread(wall > 0 ? cpu / wall : 0);
        state.counters["sleeps"] =
            perThread(1000.0 * static_cast<double>(sleeps() - _sleeps) / static_cast<double>(items));
    }

private:
    static int64_t sleeps() {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_nvcsw;
    }

    double _cpu, _wall;
    int64_t _sleeps;
};

// Each thread its own queue and command buffers, on the one device.
void BM_DrawThreads(benchmark::State& state) {
    if (state.thread_index() == 0) scene();
    const ThreadTimes times;
    drawLoop(state, Change::None, 1000);
    times.report(state, state.iterations());
}

// The same with a device of its own for each thread, which shows what the threads still share across devices.
void BM_DrawThreadsOwnDevice(benchmark::State& state) {
    const Scene own;
    const ThreadTimes times;
    drawLoop(state, Change::None, 1000, own);
    times.report(state, state.iterations());
}

// Each thread writes, or reads, the whole of a texture of its own, of `kSide` x `kSide` RGBA8 pixels, on the one
// device; `state.range(0)` is 1 for a compressed texture. Items are pixels.
void textureLoop(benchmark::State& state, bool write) {
    if (state.thread_index() == 0) scene();
    const NVXRegion level = NVXRegionMake2D(0, 0, kSide, kSide);
    const uint64_t bytesPerRow = kSide * 4;
    NVXTextureDescriptor descriptor{.width = kSide, .height = kSide};
    if (state.range(0)) descriptor.compressionType = NVXTextureCompressionType::Lossy;
    const Ref<NVXTexture> texture = scene().device->newTextureWithDescriptor(descriptor);
    if (!texture) return state.SkipWithError("no texture");
    // Something for the coder to do: a gradient with a little noise, different on each thread.
    std::vector<uint8_t> bytes(bytesPerRow * kSide);
    uint32_t noise = 1 + state.thread_index();
    for (size_t i = 0; i < bytes.size(); ++i) {
        noise = noise * 1664525 + 1013904223;
        bytes[i] = static_cast<uint8_t>(i / bytesPerRow + (i % 4) * 40 + (noise >> 29));
    }
    texture->replaceRegion(level, 0, 0, bytes.data(), bytesPerRow, bytesPerRow * kSide);
    const ThreadTimes times;
    for (auto _ : state) {
        if (write) {
            texture->replaceRegion(level, 0, 0, bytes.data(), bytesPerRow, bytesPerRow * kSide);
        } else {
            texture->getBytes(bytes.data(), bytesPerRow, bytesPerRow * kSide, level, 0, 0);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
    times.report(state, state.iterations() * kSide * kSide);
}

void BM_ReplaceRegionThreads(benchmark::State& state) { textureLoop(state, true); }
void BM_GetBytesThreads(benchmark::State& state) { textureLoop(state, false); }

void registerAll(int64_t iterations) {
    const auto fixed = [iterations](benchmark::internal::Benchmark* benchmark) {
        if (iterations > 0) benchmark->Iterations(iterations);
        return benchmark;
    };
    // Before the scene makes the shared device.
    fixed(benchmark::RegisterBenchmark("BM_CreateDevice", BM_CreateDevice))->Unit(benchmark::kMillisecond);
    fixed(benchmark::RegisterBenchmark("BM_Draw", BM_Draw))->Arg(100)->Arg(1000)->Arg(100000);
    fixed(benchmark::RegisterBenchmark("BM_DrawAfterBufferOffset", BM_DrawAfterBufferOffset))->Arg(1000);
    fixed(benchmark::RegisterBenchmark("BM_DrawAfterPipeline", BM_DrawAfterPipeline))->Arg(1000);
    fixed(benchmark::RegisterBenchmark("BM_Dispatch", BM_Dispatch))->Arg(1000);
    fixed(benchmark::RegisterBenchmark("BM_DispatchAfterBufferOffset", BM_DispatchAfterBufferOffset))->Arg(1000);
    fixed(benchmark::RegisterBenchmark("BM_DrawWithLiveResources", BM_DrawWithLiveResources))->Arg(100)->Arg(10000);
    fixed(benchmark::RegisterBenchmark("BM_CommandBufferOneDraw", BM_CommandBufferOneDraw))
        ->Unit(benchmark::kMicrosecond);
    fixed(benchmark::RegisterBenchmark("BM_DrawThreads", BM_DrawThreads))->ThreadRange(1, 8)->UseRealTime();
    fixed(benchmark::RegisterBenchmark("BM_DrawThreadsOwnDevice", BM_DrawThreadsOwnDevice))
        ->ThreadRange(1, 8)
        ->UseRealTime();
    using Function = void (*)(benchmark::State&);
    for (const auto& [name, function] :
         {std::pair<const char*, Function>{"BM_ReplaceRegionThreads", BM_ReplaceRegionThreads},
          std::pair<const char*, Function>{"BM_GetBytesThreads", BM_GetBytesThreads}}) {
        fixed(benchmark::RegisterBenchmark(name, function))
            ->ArgName("compressed")
            ->Arg(0)
            ->Arg(1)
            ->ThreadRange(1, 8)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    gResidentAtStart = residentMiB("VmRSS:");
    const char* iterations = std::getenv("W9X_BENCH_ITERATIONS");
    registerAll(iterations ? std::strtoll(iterations, nullptr, 10) : 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
