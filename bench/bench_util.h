#pragma once
// Shared measuring code of the benchmarks. Every figure is one line:
//   <figure>  ours <value> <unit>  <anchor> <value> <unit>  ratio <r>
// where ratio is our time over the anchor's time for the same work.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::bench {

// Median seconds per call of fn, after a warm-up, over `reps` repetitions of
// `iters` calls each.
inline double seconds_per_call(const std::function<void()>& fn, long iters, int reps = 7) {
    for (long i = 0; i < std::max(1L, iters / 10); ++i) fn();
    std::vector<double> samples;
    for (int r = 0; r < reps; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        for (long i = 0; i < iters; ++i) fn();
        auto t1 = std::chrono::steady_clock::now();
        samples.push_back(std::chrono::duration<double>(t1 - t0).count() / double(iters));
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// Medians of `reps` samples of ours and of the anchor, taken in alternating
// order (in turn ours first and the anchor first), so that both sides see
// the same load of a shared machine: two series one after the other can
// land on different loads and swing the ratio either way.
inline std::pair<double, double> paired_medians(const std::function<double()>& ours,
                                                const std::function<double()>& anchor, int reps) {
    std::vector<double> a, b;
    for (int r = 0; r < reps; ++r) {
        if (r % 2) {
            b.push_back(anchor());
            a.push_back(ours());
        } else {
            a.push_back(ours());
            b.push_back(anchor());
        }
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return {a[a.size() / 2], b[b.size() / 2]};
}

// Median seconds per call of ours and of the anchor after a warm-up, in
// alternating repetitions of `iters` calls. Short repetitions, many of them,
// keep each pair inside one load.
inline std::pair<double, double> seconds_per_call_paired(const std::function<void()>& ours,
                                                         const std::function<void()>& anchor, long iters,
                                                         int reps = 201) {
    for (long i = 0; i < std::max(1L, iters / 10); ++i) {
        ours();
        anchor();
    }
    auto time = [iters](const std::function<void()>& fn) {
        auto t0 = std::chrono::steady_clock::now();
        for (long i = 0; i < iters; ++i) fn();
        auto t1 = std::chrono::steady_clock::now();
        return std::chrono::duration<double>(t1 - t0).count() / double(iters);
    };
    return paired_medians([&] { return time(ours); }, [&] { return time(anchor); }, reps);
}

// A figure against an anchor; values are given in the unit named, and
// `lower_is_better` says whether the unit is a time (ns/op) or a rate (op/s),
// so that the ratio is always our time over the anchor's.
inline void report(const std::string& figure, double ours, const std::string& unit,
                   const std::string& anchor, double theirs, bool lower_is_better) {
    double ratio = lower_is_better ? ours / theirs : theirs / ours;
    std::printf("%s  ours %.6g %s  %s %.6g %s  ratio %.3f\n", figure.c_str(), ours, unit.c_str(),
                anchor.c_str(), theirs, unit.c_str(), ratio);
}

// A figure with no anchor.
inline void report(const std::string& figure, double ours, const std::string& unit) {
    std::printf("%s  ours %.6g %s  - - -  ratio -\n", figure.c_str(), ours, unit.c_str());
}

} // namespace vesk::bench
