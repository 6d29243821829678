#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Process-wide counters for the metrics page. Updating one costs a thread-local lookup and a
// relaxed load and store on a cell that only the calling thread writes: no lock, no shared cache
// line, no atomic read-modify-write. Reading sums the cells of every thread.

namespace wgk::base::metrics {

/// Label names and values of one series, written in this order.
using Labels = std::vector<std::pair<std::string, std::string>>;

namespace detail {

// The one cell a Counter or a Gauge updates; only the Registry hands cells out, and one made
// without it updates nothing.
class OneCell {
protected:
    OneCell() = default;
    explicit OneCell(std::uint32_t cell) : cell_(cell) {}
    std::uint32_t cell_ = UINT32_MAX;
};

}  // namespace detail

/// A monotonically growing count. A default-constructed one counts nothing.
class Counter : private detail::OneCell {
public:
    Counter() = default;
    void add(std::uint64_t n = 1) const;

private:
    friend class Registry;
    using OneCell::OneCell;
};

/// A value that goes up and down (connections in use, waiters).
class Gauge : private detail::OneCell {
public:
    Gauge() = default;
    void add(std::int64_t n) const;

private:
    friend class Registry;
    using OneCell::OneCell;
};

/// Durations in fixed buckets (upper bounds in seconds), with their sum and count.
class Histogram {
public:
    Histogram() = default;
    void observe(std::chrono::nanoseconds d) const;

private:
    friend class Registry;
    Histogram(std::uint32_t first, std::span<const double> bounds)
        : first_(first), bounds_(bounds) {}
    std::uint32_t first_ = UINT32_MAX;  // bucket cells, then +Inf, then the sum in ns
    std::span<const double> bounds_;
};

/// Request and call latencies, in seconds.
inline constexpr double kLatencyBounds[] = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

/// The process's one set of metrics. Registration takes a lock and is meant for start-up or a
/// function-local static; the same name and labels give back the same series.
class Registry {
public:
    /// A series whose value is zero is left off the page when `sparse` is set: for grids of
    /// labels registered ahead (route x method x status class) of which few are ever used.
    Counter counter(std::string_view name,
                    std::string_view help,
                    const Labels& labels = {},
                    bool sparse = false);
    Gauge gauge(std::string_view name, std::string_view help, const Labels& labels = {});
    /// `bounds` must be ascending and outlive the registry.
    Histogram histogram(std::string_view name,
                        std::string_view help,
                        const Labels& labels = {},
                        std::span<const double> bounds = kLatencyBounds,
                        bool sparse = false);
    /// A gauge read when the page is rendered, on the rendering thread; `read` must stay
    /// callable for the life of the process.
    void gaugeFunction(std::string_view name,
                       std::string_view help,
                       const Labels& labels,
                       std::function<double()> read);

    /// The page in the Prometheus text format, version 0.0.4.
    std::string render() const;

    /// Current totals, for tests.
    std::uint64_t value(const Counter& c) const;
    std::int64_t value(const Gauge& g) const;
    /// Count and sum of seconds of a histogram, for tests.
    std::pair<std::uint64_t, double> value(const Histogram& h) const;

    struct Impl;

private:
    friend Registry& registry();
    Registry();
    Impl* impl_;
};

/// The process's registry; never destroyed, so counters stay usable while threads exit.
Registry& registry();

/// A label value or help text escaped for the text format.
std::string escapeLabelValue(std::string_view v);

}  // namespace wgk::base::metrics
