// Two ways of doing the same work, timed in alternating batches so that a
// drift of the machine's load hits both alike; each is summed up by the
// median of its batch rates.
#pragma once

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace bench {

/// `units` of work a second for one batch of `work` (which returns false on
/// failure: the rate is then 0).
template <typename Work> double BatchRate(double units, Work work)
{
    const auto start = std::chrono::steady_clock::now();
    if (!work()) {
        return 0;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return units / seconds;
}

inline double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

/// The median rates of `first` and `second` over `batches` alternating batches.
template <typename First, typename Second>
std::pair<double, double> AlternatingMedians(int batches, double units, First first, Second second)
{
    std::vector<double> firstRates;
    std::vector<double> secondRates;
    for (int batch = 0; batch < batches; ++batch) {
        firstRates.push_back(BatchRate(units, first));
        secondRates.push_back(BatchRate(units, second));
    }
    return {Median(firstRates), Median(secondRates)};
}

}  // namespace bench
