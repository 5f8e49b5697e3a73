#!/usr/bin/env python3
"""Prints the best of the repetitions of each benchmark in Google Benchmark JSON files, in samples a second.

usage: bench/best_of.py RESULTS.json...   (from --benchmark_repetitions=N --benchmark_out=RESULTS.json)
"""
import json
import sys

best = {}
for path in sys.argv[1:]:
    with open(path) as results:
        for run in json.load(results)["benchmarks"]:
            if run.get("run_type") != "iteration":
                continue
            name = run["run_name"]
            best[name] = max(best.get(name, 0), run["items_per_second"])
for name, rate in best.items():
    print(f"{name:55} {rate / 1e6:9.1f} M/s")
