// The keys of the statistics dictionaries that pipelines give to tools.
#pragma once

// What a compiled stage is made of.
inline constexpr char NVXPipelinePerformanceKeyCompilationTime[] = "CompilationTime";
// The text is the constant's name from after `Key` on, and the same holds for the other keys here.
// `NVXDictionary` finds entries by this text, case included, so renaming the constant changes no
// lookup, while editing the text makes `get` answer nil for entries stored under the old one.
inline constexpr char NVXPipelinePerformanceKeyTemporaryRegisterCount[] = "TemporaryRegisterCount";
inline constexpr char NVXPipelinePerformanceKeyUniformRegisterCount[] = "UniformRegisterCount";
inline constexpr char NVXPipelinePerformanceKeyInstructionCount[] = "InstructionCount";
inline constexpr char NVXPipelinePerformanceKeyALUCount[] = "ALUCount";
// Entries lie in a `std::map` ordered by character code, so walking a dictionary does not follow
// the order of declaration. Capitals sort before small letters: `FP16InstructionCount` comes
// before `FP32InstructionCount`, and both before `FragmentShader`.
inline constexpr char NVXPipelinePerformanceKeyFP16InstructionCount[] = "FP16InstructionCount";
inline constexpr char NVXPipelinePerformanceKeyFP32InstructionCount[] = "FP32InstructionCount";
inline constexpr char NVXPipelinePerformanceKeyINT16InstructionCount[] = "INT16InstructionCount";
inline constexpr char NVXPipelinePerformanceKeyINT32InstructionCount[] = "INT32InstructionCount";
inline constexpr char NVXPipelinePerformanceKeyBranchCount[] = "BranchCount";
inline constexpr char NVXPipelinePerformanceKeyWaitCount[] = "WaitCount";
inline constexpr char NVXPipelinePerformanceKeyDeviceAtomicCount[] = "DeviceAtomicCount";
inline constexpr char NVXPipelinePerformanceKeyDeviceLoadCount[] = "DeviceLoadCount";
inline constexpr char NVXPipelinePerformanceKeyDeviceStoreCount[] = "DeviceStoreCount";
inline constexpr char NVXPipelinePerformanceKeyThreadgroupAtomicCount[] = "ThreadgroupAtomicCount";
inline constexpr char NVXPipelinePerformanceKeyThreadgroupLoadCount[] = "ThreadgroupLoadCount";
inline constexpr char NVXPipelinePerformanceKeyThreadgroupStoreCount[] = "ThreadgroupStoreCount";
inline constexpr char NVXPipelinePerformanceKeyThreadgroupMemory[] = "ThreadgroupMemory";
inline constexpr char NVXPipelinePerformanceKeyTextureReadCount[] = "TextureReadCount";
inline constexpr char NVXPipelinePerformanceKeyTextureWriteCount[] = "TextureWriteCount";
inline constexpr char NVXPipelinePerformanceKeySpillsCount[] = "SpillsCount";
// Lookup compares whole keys, so this entry and `SpillsCount` are separate, and asking for one
// never finds the other.
inline constexpr char NVXPipelinePerformanceKeyThreadInvariantSpillsCount[] = "ThreadInvariantSpillsCount";
inline constexpr char NVXPipelinePerformanceKeyCompileTimeStatistics[] = "CompileTimeStatistics";
inline constexpr char NVXPipelinePerformanceKeyVertexShader[] = "VertexShader";
inline constexpr char NVXPipelinePerformanceKeyFragmentShader[] = "FragmentShader";

// Where the time of a compilation went.
inline constexpr char NVXCompileTimeStatisticsKeyFunctionName[] = "FunctionName";
// No text in this group repeats one of the group above. A new key must keep to that if both groups
// are to fit in one dictionary, which holds a single value for each key.
inline constexpr char NVXCompileTimeStatisticsKeyCachedFunction[] = "CachedFunction";
inline constexpr char NVXCompileTimeStatisticsKeyDriverTotal[] = "DriverTotal";
inline constexpr char NVXCompileTimeStatisticsKeyCompilerTotal[] = "CompilerTotal";
inline constexpr char NVXCompileTimeStatisticsKeyTranslator[] = "Translator";
inline constexpr char NVXCompileTimeStatisticsKeyOptimization[] = "Optimization";
inline constexpr char NVXCompileTimeStatisticsKeyBackend[] = "Backend";
// The text itself begins with `NVX` here, unlike the other keys. Looking up `CompilerService`
// would miss the entry.
inline constexpr char NVXCompileTimeStatisticsKeyNVXCompilerService[] = "NVXCompilerService";
inline constexpr char NVXCompileTimeStatisticsKeyServiceStatistics[] = "ServiceStatistics";
inline constexpr char NVXCompileTimeStatisticsKeyPipelineTotal[] = "PipelineTotal";
// Plural, as in `PipelinesRender`, whereas the total is spelled `PipelineTotal`; a key put
// together from a common stem would miss one or the other.
inline constexpr char NVXCompileTimeStatisticsKeyPipelinesCompute[] = "PipelinesCompute";
inline constexpr char NVXCompileTimeStatisticsKeyPipelinesRender[] = "PipelinesRender";
