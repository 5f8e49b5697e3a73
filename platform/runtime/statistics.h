// The process's collection of compile-time statistics, which a tool switches on.
#pragma once

#include <nuvra/statistics.h>
#include <nuvra/value.h>

void NVXSetCompilePerformanceStatisticsEnabled(bool enabled);
bool _NVXCompilePerformanceStatisticsEnabled();

// Files one pipeline's statistics under its kind. They are dropped while the collection is off.
void _NVXAddCompilePipelinePerformanceStatistics(Ref<NVXDictionary> statistics, std::string_view kind);

// What was filed since the last call: for each kind, an array of dictionaries.
Ref<NVXDictionary> NVXTakeCompilePerformanceStatistics();

// Adds the compiler service's own statistics, which are opaque, to those of a function.
void _NVXAddCompilerServiceCompileTimeStats(NVXDictionary& statistics, Ref<NVXData> serviceStatistics);
