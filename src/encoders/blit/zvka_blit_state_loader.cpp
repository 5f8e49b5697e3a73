/*
 * Sizes the buffer pools of a blit encoder and places compute blit programs in them. An emission
 * reserves room in the program pools and the compute stream, writes the program with its argument
 * tables, and last writes a launch token carrying the address of the placed state-load program.
 * Reserving ahead for a later emission uses the same pools and record size as the emission itself,
 * so the two must change together. The program's code is listed for the open command in a separate
 * call, which emission does not make.
 */
#include "encoders/blit/zvka_blit_state_loader.h"

#include <algorithm>

#include "command/zvka_resource_usage.h"
#include "encoders/blit/zvka_blit_dispatch_context.h"
#include "encoders/common/zvka_program_emission.h"
#include "encoders/compute/zvka_compute_data_configs.h"
#include "encoders/render/zvka_render_context_areas.h"
#include "hardware/zvka_compute_dispatch.h"
#include "hardware/zvka_state_load_words.h"
#include "kervo/resource.h"
#include "programs/zvka_blit_compute_variant.h"

namespace ZVK {
namespace {

// Shared by the advance reservation and the emission, so that room is set aside in the pools the
// program is later written to.
constexpr ProgramPools kComputePools{Pool::ShaderData, Pool::StateLoadPrograms};

DataBufferConfigs makeConfigs() {
    DataBufferConfigs configs{};
    constexpr uint64_t kMinimum = 8192;
    configs.set(Pool::VertexStream, {kMinimum, 1664, 8, 1});
    for (Pool pool : {Pool::ShaderData, Pool::StateLoadPrograms, Pool::ContextState, Pool::BlitBounce, Pool::Proxy,
                      Pool::StateBlocks, Pool::ProtectableStream, Pool::SparseInputs}) {
        configs.set(pool, {kMinimum, 0, 0, 1});
    }
    for (Pool pool :
         {Pool::FragmentData, Pool::FragmentStateLoadPrograms, Pool::FragmentContextState, Pool::FastRenderStream}) {
        configs.set(pool, {kMinimum, 0, 0, 4});
    }
    configs.set(Pool::Reserved13, {kMinimum, 0, 12, 1});
    configs.set(Pool::ComputeStream, {kMinimum, 512, 8, 1});
    return configs;
}

}  // namespace

DataBufferConfigs BlitUSCStateLoader::dataBufferConfigs(const GPUConfiguration& gpu) {
    // Built once and then copied, because the adjustments below depend on the GPU and must not
    // leak into the shared table.
    static const DataBufferConfigs fixed = makeConfigs();
    // Their compute commands take a context-save area from the argument pool as the compute encoders' do.
    DataBufferConfigs configs = fixed;
    keepRoomForContextSaveAreas(configs, gpu);
    // Their render and vertex-stage commands take the fragment side's area as the render encoders' do, a vertex-stage
    // command behind its dummy target: a buffer kept without room for both would be listed, and the area taken from
    // a fresh one.
    DataBufferConfig fragment = configs[toUnderlying(Pool::FragmentContextState)];
    // The two needs are added because one vertex-stage command takes both: an area room of 10000
    // asks for 10019 free. The maximum only raises the setting, so a smaller need leaves it as it
    // was.
    fragment.minimumFree = std::max(fragment.minimumFree, fragmentContextAreaRoom(gpu) + kFragmentPoolRoom);
    configs.set(Pool::FragmentContextState, fragment);
    return configs;
}

// The rounding to four bytes serves the zero test alone. A 4-byte sample at 32768 by 32768
// multiplies to 2^32, which wraps to 0 and gives 0, as does a zero side or sample size.
uint32_t BlitUSCStateLoader::imageBlockBytes(uint32_t sampleBytes, uint32_t width, uint32_t height) {
    // None where the 32-bit product of the threadgroup sides and the rounded sample size is 0, as where it wraps.
    if (width * height * ((sampleBytes + 3) & ~3u) == 0) return 0;
    return SpecLM::imageBlockBytes(sampleBytes, 1, width, height);
}

// Extend adds to earlier reservations instead of counting them as room for this one. The stream is
// not asked when the program's pools already refused.
bool BlitUSCStateLoader::reserveComputeProgramVariantArguments(DataBufferAllocator& allocator,
                                                               const BlitComputeProgramVariant& variant) {
    return ProgramEmitter(allocator, kComputePools).reserve(EmittedProgram(variant), Reservation::Extend) &&
           allocator.zvkaReserveCDMTokenSpace(Pool::ComputeStream, kDispatchRecordBytes, {}, Reservation::Extend);
}

bool BlitUSCStateLoader::emitComputeProgramVariantArguments(DataBufferAllocator& allocator,
                                                            const ComputeDispatch& dispatch, uint32_t* dispatchCount) {
    const BlitComputeProgramVariant& variant = dispatch.variant;
    BlitComputeDriverTable& driver = dispatch.driver;
    const uint32_t sampleBytes = variant.imageBlockSampleBytes();
    // Has to be set before the tables are gathered from the driver table below. It changes the
    // caller's table even when the reservation then fails.
    driver.imageBlockBytes = imageBlockBytes(sampleBytes, dispatch.threadgroupWidth, dispatch.threadgroupHeight);

    const EmittedProgram program(variant);
    const ProgramEmitter emitter(allocator, kComputePools, tracker);
    // Both reservations come before the first write, so a full stream cannot leave a placed
    // program without its dispatch record.
    if (!emitter.reserve(program) || !allocator.zvkaReserveCDMTokenSpace(Pool::ComputeStream, kDispatchRecordBytes)) {
        return false;
    }

    BlitComputeArgumentTable& arguments = dispatch.arguments;
    const ProgramTables tables(GatherSource::of(driver), GatherSource::of(arguments),
                               {.readTextures = &arguments.firstImageRegion,
                                .writtenTextures = &arguments.secondImageRegion,
                                .samplers = &arguments.samplerRegion,
                                .uniformRegion = &driver.uniformRegion});
    // Counts words where the driver table has bytes: a 6-byte sample takes (6 + 3) >> 2 = 2 words.
    // The sample count of 1 matches the one passed in imageBlockBytes.
    const LdShdrTransformCompute transform{.imageBlockWordsPerSample = (sampleBytes + 3) >> 2,
                                           .sampleCount = 1,
                                           .imageBlockWidth = dispatch.threadgroupWidth,
                                           .imageBlockHeight = dispatch.threadgroupHeight,
                                           .threadgroupBytes = dispatch.localMemoryBytes};
    const PlacedProgram placed = emitter.emit(program, tables, transform);
    // Reached only once the reservations have held, so a failed emission is not counted.
    if (dispatchCount) ++*dispatchCount;

    using namespace CDMEncoderGen5_2;
    // The token can be built only after the emission, which yields the state-load address it
    // carries.
    const InstanceToken token = withGrid(withStateLoad(variant.instanceToken(), placed.stateLoad.gpuAddress),
                                         driver.gridSize, driver.threadgroupSize);
    allocator.write(Pool::ComputeStream, token);
    return true;
}

void BlitUSCStateLoader::bindComputeProgramVariantResources(BlitDispatchContext& blits,
                                                            const BlitComputeProgramVariant& variant) {
    variant.stateLoad().forEachUniqueResource(
        [&](const KervoNuvraBareResource& code) { blits.listBlitResource(code, ResourceUsage::kDriverInternal); });
}

}  // namespace ZVK
