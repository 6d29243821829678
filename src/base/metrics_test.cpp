/*
 * Updates metrics through their handles and reads them back through value() or the rendered page.
 * All tests share the one process-wide registry, which has no reset, so each uses series names of
 * its own and looks for fragments of the page rather than comparing the whole.
 */
#include "base/metrics.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace wgk::base::metrics {
namespace {

using namespace std::chrono_literals;

TEST(Metrics, CountsFromManyThreadsAddUpAfterTheThreadsEnd) {
    auto& r = registry();
    const auto c = r.counter("test_threads_total", "Counted from several threads.");
    const auto g = r.gauge("test_threads_level", "Raised on one thread, lowered on another.");
    constexpr int kThreads = 8;
    constexpr int kEach = 20000;
    // Two rounds: the second round's threads take over the cells of the first round's.
    for (int round = 0; round < 2; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop changes it while the threads run; the
            // handles outlive the join and can be captured by reference.
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) c.add();
                g.add(t % 2 == 0 ? 3 : -1);
            });
        }
        // A joined thread has already run its thread-local destructors, so its block is spare
        // before the next round starts, and its last counts are visible to the reads below.
        for (auto& t : threads) t.join();
    }
    // 2 rounds of 8 threads adding 20000 each make 320000. Had a reused block been cleared, the
    // first round's share would be lost.
    EXPECT_EQ(r.value(c), 2u * kThreads * kEach);
    // In each round four threads add 3 and four subtract 1, so the level ends at 24 - 8 = 16.
    EXPECT_EQ(r.value(g), 2 * (kThreads / 2) * 3 - 2 * (kThreads / 2));
}

TEST(Metrics, SameNameAndLabelsAreOneSeries) {
    auto& r = registry();
    const auto a = r.counter("test_same_total", "One series.", {{"k", "v"}});
    const auto b = r.counter("test_same_total", "One series.", {{"k", "v"}});
    const auto other = r.counter("test_same_total", "One series.", {{"k", "w"}});
    a.add(2);
    b.add(3);
    // Both handles point at one cell, so 2 and 3 add up; the label value "w" has a cell of its own
    // and stays at 0.
    EXPECT_EQ(r.value(a), 5u);
    EXPECT_EQ(r.value(other), 0u);
    // Without labels this is a new series under a known name, so it gets as far as the check of
    // the family's kind.
    EXPECT_THROW(r.gauge("test_same_total", "Another kind."), std::logic_error);
}

TEST(Metrics, RendersTheTextFormat) {
    auto& r = registry();
    // Static because the registry keeps a view of the bounds, not a copy, for the rest of the
    // process.
    static constexpr double kBounds[] = {0.01, 0.1};
    const auto h =
        r.histogram("test_render_seconds", "A histogram.", {{"route", "GET /x"}}, kBounds);
    h.observe(5ms);   // first bucket
    h.observe(10ms);  // an upper bound is inclusive
    h.observe(50ms);  // second bucket
    h.observe(2s);    // +Inf
    r.counter("test_render_total", "Quoted \"labels\".", {{"path", "a\"b\\c\nd"}}).add(7);
    r.counter("test_render_sparse_total", "Hidden at zero.", {{"k", "zero"}}, true);
    r.counter("test_render_sparse_total", "Hidden at zero.", {{"k", "one"}}, true).add();
    r.gaugeFunction("test_render_function", "Read at render time.", {}, [] { return 1.5; });

    const std::string page = r.render();
    // The sum is 0.005 + 0.01 + 0.05 + 2 = 2.065 seconds, and the le label follows the series'
    // own.
    EXPECT_NE(page.find("# HELP test_render_seconds A histogram.\n"
                        "# TYPE test_render_seconds histogram\n"
                        "test_render_seconds_bucket{route=\"GET /x\",le=\"0.01\"} 2\n"
                        "test_render_seconds_bucket{route=\"GET /x\",le=\"0.1\"} 3\n"
                        "test_render_seconds_bucket{route=\"GET /x\",le=\"+Inf\"} 4\n"
                        "test_render_seconds_sum{route=\"GET /x\"} 2.065\n"
                        "test_render_seconds_count{route=\"GET /x\"} 4\n"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("test_render_total{path=\"a\\\"b\\\\c\\nd\"} 7\n"), std::string::npos)
        << page;
    EXPECT_NE(page.find("test_render_sparse_total{k=\"one\"} 1\n"), std::string::npos) << page;
    // The sibling with one count is on the page, so only the zero value can explain this one's
    // absence.
    EXPECT_EQ(page.find("k=\"zero\""), std::string::npos) << page;
    EXPECT_NE(page.find("# TYPE test_render_function gauge\ntest_render_function 1.5\n"),
              std::string::npos)
        << page;
    EXPECT_EQ(r.value(h).first, 4u);
}

}  // namespace
}  // namespace wgk::base::metrics
