/*
 * Registration gives each series a run of cell numbers and hands out small handles that hold only
 * those numbers. An update finds the calling thread's block and adds to the cell with that number;
 * a reader adds up the same cell over all blocks. Blocks are never freed: when a thread ends, its
 * block goes to a spare list with its counts and a later thread carries on from them. One mutex
 * guards registration, block hand-over and reading, while the cells themselves are relaxed atomics
 * that updates reach without it.
 */
#include "base/metrics.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace wgk::base::metrics {

namespace {

// Cells per thread. The server registers a few hundred; a thread's block is 32 KiB.
constexpr std::uint32_t kCapacity = 4096;

// One thread's cells, all starting at zero. A cell number means the same series in every block,
// which is what lets sum() add them up.
struct Block {
    std::array<std::atomic<std::uint64_t>, kCapacity> cells{};
};

enum class Kind { kCounter, kGauge, kHistogram };

struct Series {
    std::string labels;  // rendered: a="x",b="y" (without braces)
    // First cell of the series. Counters and plain gauges own one cell, histograms bounds.size() +
    // 2, gauge functions none.
    std::uint32_t first = 0;
    bool sparse = false;
    std::span<const double> bounds;  // histograms
    std::function<double()> read;    // gauge functions
};

// All series under one metric name. They share the kind and the help text, which render() writes
// once above them.
struct Family {
    std::string name;
    std::string help;
    Kind kind;
    std::vector<Series> series;
};

// Labels keep the order given. As this text is also part of the lookup key, the same labels in
// another order make another series.
std::string renderLabels(const Labels& labels) {
    std::string out;
    for (const auto& [k, v] : labels) {
        if (!out.empty()) out += ',';
        out += k;
        out += "=\"";
        out += escapeLabelValue(v);
        out += '"';
    }
    return out;
}

std::string formatDouble(double v) {
    char buf[64];
    // Without a precision argument, to_chars writes the shortest text that reads back as the same
    // double, so 0.01 stays "0.01"; that fits easily in 64 bytes.
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Writes one sample line. extra carries the histogram's le label, kept apart from the series' own
// labels so that those need rendering only once.
void appendSeries(std::string& out,
                  std::string_view name,
                  std::string_view labels,
                  std::string_view extra,
                  std::string_view value) {
    out += name;
    if (!labels.empty() || !extra.empty()) {
        out += '{';
        out += labels;
        if (!labels.empty() && !extra.empty()) out += ',';
        out += extra;
        out += '}';
    }
    out += ' ';
    out += value;
    out += '\n';
}

}  // namespace

// mu guards every member here, but not the cell values: threads write those without it.
struct Registry::Impl {
    mutable std::mutex mu;
    std::vector<std::unique_ptr<Block>> blocks;
    std::vector<Block*> spare;  // blocks of threads that ended, kept with their counts
    std::uint32_t used = 0;
    std::vector<Family> families;
    std::map<std::string, std::pair<std::size_t, std::size_t>, std::less<>> index;

    // Takes a spare block before making a new one, so the number of blocks follows the peak of
    // threads counting at once, not the number ever started. The old counts must stay in a reused
    // block, because they are part of the totals.
    Block* attach() {
        std::lock_guard lock(mu);
        if (!spare.empty()) {
            Block* b = spare.back();
            spare.pop_back();
            return b;
        }
        return blocks.emplace_back(std::make_unique<Block>()).get();
    }
    void retire(Block* b) {
        std::lock_guard lock(mu);
        spare.push_back(b);
    }

    // The caller holds mu, since attach() may grow blocks. The addition wraps modulo 2^64, which
    // gauges rely on: 3 in one block and -1, stored as 2^64 - 1, in another add up to 2.
    std::uint64_t sum(std::uint32_t cell) const {
        std::uint64_t total = 0;
        for (const auto& b : blocks) total += b->cells[cell].load(std::memory_order_relaxed);
        return total;
    }

    // Returns the first cell of the series, registering it when new (caller holds mu).
    const Series& seriesLocked(std::string_view name,
                               std::string_view help,
                               Kind kind,
                               const Labels& labels,
                               std::uint32_t cells,
                               std::span<const double> bounds,
                               bool sparse) {
        std::string rendered = renderLabels(labels);
        std::string key(name);
        // The NUL marks where the name ends and the labels begin, so different pairs cannot run
        // together into one key.
        key += '\0';
        key += rendered;
        if (auto it = index.find(key); it != index.end()) {
            return families[it->second.first].series[it->second.second];
        }
        auto fam = std::find_if(
            families.begin(), families.end(), [&](const Family& f) { return f.name == name; });
        if (fam == families.end()) {
            fam = families.insert(families.end(),
                                  Family{std::string(name), std::string(help), kind, {}});
        } else if (fam->kind != kind) {
            throw std::logic_error("metrics: " + std::string(name) + " registered as two kinds");
        }
        // used never exceeds kCapacity, so this subtraction cannot wrap, whereas used + cells
        // could for a huge request.
        if (kCapacity - used < cells) throw std::length_error("metrics: out of cells");
        Series s;
        s.labels = std::move(rendered);
        s.first = used;
        s.sparse = sparse;
        s.bounds = bounds;
        used += cells;
        fam->series.push_back(std::move(s));
        // The index stores positions rather than pointers: both vectors may move their elements
        // when they grow, but entries are only ever appended, so positions stay valid. For the
        // same reason the returned reference is good only until the next registration.
        index.emplace(
            std::move(key),
            std::pair{static_cast<std::size_t>(fam - families.begin()), fam->series.size() - 1});
        return fam->series.back();
    }
};

namespace {

// Set by the Registry constructor. Handles with a real cell come only from a registry, so it is
// set before any update needs it.
Registry::Impl* gImpl = nullptr;

// The fast path reads a plain thread-local pointer; the object that hands the block back when
// the thread ends is created once, on the slow path.
thread_local Block* tlBlock = nullptr;

// Gives the thread's block back when the thread ends. The pointer is cleared first, so this thread
// no longer reaches a block that another thread may already be taking over.
struct Retire {
    Block* block;
    ~Retire() {
        tlBlock = nullptr;
        gImpl->retire(block);
    }
};

[[gnu::noinline]] Block* attachThread() {
    Block* b = gImpl->attach();
    // Initialised on the thread's first pass only; its destructor is what returns b.
    thread_local Retire retire{b};
    tlBlock = b;
    return b;
}

inline std::atomic<std::uint64_t>& cellAt(std::uint32_t i) {
    Block* b = tlBlock;
    if (b == nullptr) b = attachThread();
    return b->cells[i];
}

// Only the owning thread writes its block, so a load and a store need no read-modify-write;
// readers may see a count a moment late, never a torn one.
inline void bump(std::uint32_t i, std::uint64_t n) {
    auto& c = cellAt(i);
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

}  // namespace

void Counter::add(std::uint64_t n) const {
    // UINT32_MAX marks a default-constructed handle, whose updates are dropped.
    if (cell_ != UINT32_MAX) bump(cell_, n);
}

void Gauge::add(std::int64_t n) const {
    // Two's complement: decrements on one thread and increments on another still sum right.
    if (cell_ != UINT32_MAX) bump(cell_, static_cast<std::uint64_t>(n));
}

void Histogram::observe(std::chrono::nanoseconds d) const {
    if (first_ == UINT32_MAX) return;
    const double seconds = std::chrono::duration<double>(d).count();
    // lower_bound finds the first bound not below the value, so a value equal to a bound falls in
    // that bound's bucket. With bounds 0.01 and 0.1, 10 ms gives bucket 0, 50 ms gives 1, and 2 s
    // gives 2, the +Inf cell.
    const auto bucket = static_cast<std::uint32_t>(
        std::lower_bound(bounds_.begin(), bounds_.end(), seconds) - bounds_.begin());
    bump(first_ + bucket, 1);
    // The sum cell is unsigned and only grows, so a negative duration is counted in a bucket but
    // adds nothing to the sum.
    const auto ns = d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0;
    bump(first_ + static_cast<std::uint32_t>(bounds_.size()) + 1, ns);
}

Registry::Registry() : impl_(new Impl) {
    gImpl = impl_;
}

Registry& registry() {
    // Never destroyed: threads that end after main still hand their blocks back to it.
    static Registry* r = new Registry();
    return *r;
}

Counter Registry::counter(std::string_view name,
                          std::string_view help,
                          const Labels& labels,
                          bool sparse) {
    std::lock_guard lock(impl_->mu);
    return Counter(impl_->seriesLocked(name, help, Kind::kCounter, labels, 1, {}, sparse).first);
}

Gauge Registry::gauge(std::string_view name, std::string_view help, const Labels& labels) {
    std::lock_guard lock(impl_->mu);
    return Gauge(impl_->seriesLocked(name, help, Kind::kGauge, labels, 1, {}, false).first);
}

Histogram Registry::histogram(std::string_view name,
                              std::string_view help,
                              const Labels& labels,
                              std::span<const double> bounds,
                              bool sparse) {
    std::lock_guard lock(impl_->mu);
    // One cell per bound, one for +Inf and one for the sum: the 14 default bounds take 16 cells.
    const auto cells = static_cast<std::uint32_t>(bounds.size()) + 2;
    const auto& s =
        impl_->seriesLocked(name, help, Kind::kHistogram, labels, cells, bounds, sparse);
    return Histogram(s.first, bounds);
}

void Registry::gaugeFunction(std::string_view name,
                             std::string_view help,
                             const Labels& labels,
                             std::function<double()> read) {
    std::lock_guard lock(impl_->mu);
    // Asks for zero cells because the value comes from read. Registering the same name and labels
    // again replaces the earlier function.
    auto& s =
        const_cast<Series&>(impl_->seriesLocked(name, help, Kind::kGauge, labels, 0, {}, false));
    s.read = std::move(read);
}

std::uint64_t Registry::value(const Counter& c) const {
    std::lock_guard lock(impl_->mu);
    return c.cell_ == UINT32_MAX ? 0 : impl_->sum(c.cell_);
}

std::int64_t Registry::value(const Gauge& g) const {
    std::lock_guard lock(impl_->mu);
    return g.cell_ == UINT32_MAX ? 0 : static_cast<std::int64_t>(impl_->sum(g.cell_));
}

std::pair<std::uint64_t, double> Registry::value(const Histogram& h) const {
    std::lock_guard lock(impl_->mu);
    if (h.first_ == UINT32_MAX) return {0, 0.0};
    std::uint64_t count = 0;
    const auto n = static_cast<std::uint32_t>(h.bounds_.size());
    // Each bucket cell holds only its own observations, so adding them, +Inf included, gives the
    // count without a separate cell.
    for (std::uint32_t i = 0; i <= n; ++i) count += impl_->sum(h.first_ + i);
    return {count, static_cast<double>(impl_->sum(h.first_ + n + 1)) / 1e9};
}

std::string Registry::render() const {
    // Held for the whole page, gauge functions included. The mutex is not recursive, so such a
    // function must not register or read metrics itself.
    std::lock_guard lock(impl_->mu);
    std::string out;
    out.reserve(16 * 1024);
    for (const auto& f : impl_->families) {
        std::string body;
        for (const auto& s : f.series) {
            switch (f.kind) {
                case Kind::kCounter: {
                    const auto v = impl_->sum(s.first);
                    // This break leaves the switch, not the loop, so the next series is still
                    // written.
                    if (v == 0 && s.sparse) break;
                    appendSeries(body, f.name, s.labels, "", std::to_string(v));
                    break;
                }
                case Kind::kGauge: {
                    const std::string v =
                        s.read ? formatDouble(s.read())
                               : std::to_string(static_cast<std::int64_t>(impl_->sum(s.first)));
                    appendSeries(body, f.name, s.labels, "", v);
                    break;
                }
                case Kind::kHistogram: {
                    const auto n = static_cast<std::uint32_t>(s.bounds.size());
                    std::vector<std::uint64_t> buckets(n + 1);
                    std::uint64_t total = 0;
                    // The buckets are read once and reused below. Other threads may keep counting
                    // meanwhile, yet the +Inf line and _count still agree because both come from
                    // this copy.
                    for (std::uint32_t i = 0; i <= n; ++i) {
                        buckets[i] = impl_->sum(s.first + i);
                        total += buckets[i];
                    }
                    if (total == 0 && s.sparse) break;
                    const std::string bucketName = f.name + "_bucket";
                    std::uint64_t cumulative = 0;
                    for (std::uint32_t i = 0; i <= n; ++i) {
                        // The text format wants each bucket to include the smaller ones: cells 2,
                        // 1, 1 are written as 2, 3, 4.
                        cumulative += buckets[i];
                        const std::string le =
                            "le=\"" + (i < n ? formatDouble(s.bounds[i]) : "+Inf") + "\"";
                        appendSeries(body, bucketName, s.labels, le, std::to_string(cumulative));
                    }
                    const double sum = static_cast<double>(impl_->sum(s.first + n + 1)) / 1e9;
                    appendSeries(body, f.name + "_sum", s.labels, "", formatDouble(sum));
                    appendSeries(body, f.name + "_count", s.labels, "", std::to_string(total));
                    break;
                }
            }
        }
        out += "# HELP " + f.name + " " + f.help + "\n";
        out += "# TYPE " + f.name + " ";
        out += f.kind == Kind::kCounter ? "counter"
               : f.kind == Kind::kGauge ? "gauge"
                                        : "histogram";
        out += '\n';
        out += body;
    }
    return out;
}

// Works byte by byte on the input, so a backslash added for a quote or line feed is not itself
// escaped again.
std::string escapeLabelValue(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (const char c : v) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace wgk::base::metrics
