// Two ways of doing the same work, timed in alternating batches so that a
// drift of the machine's load hits both alike; each is summed up by the
// median of its batch rates, and the two compared by the median of the
// ratios of neighbouring batches, which a load that comes and goes between
// batches disturbs least.
#pragma once

#include <algorithm>
#include <chrono>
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

struct Alternated {
    double first;   // median rate
    double second;  // median rate
    double ratio;   // median of second / first over neighbouring batches
};

/// `first` and `second` over `batches` alternating batches of `units` each;
/// any failed batch makes its rate, and so the ratio, 0.
template <typename First, typename Second>
Alternated AlternatingMedians(int batches, double units, First first, Second second)
{
    std::vector<double> firstRates;
    std::vector<double> secondRates;
    std::vector<double> ratios;
    for (int batch = 0; batch < batches; ++batch) {
        firstRates.push_back(BatchRate(units, first));
        secondRates.push_back(BatchRate(units, second));
        ratios.push_back(firstRates.back() > 0 ? secondRates.back() / firstRates.back() : 0);
    }
    return {Median(firstRates), Median(secondRates), Median(ratios)};
}

}  // namespace bench
