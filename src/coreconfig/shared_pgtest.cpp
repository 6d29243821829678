/*
 * Runs several server processes' configuration sharing inside one test program, against a real
 * database. Each Process pairs a Store with a SharedConfig, and they meet only through the stored
 * configuration, as separate servers would. One thread drives the shared `ioc_`, so a follower
 * makes progress only while a helper or a test runs that loop. The last test covers the sealing of
 * secrets alone and needs no database.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "coreconfig/shared.hpp"
#include "coreconfig/store.hpp"
#include "store/testing/store_fixture.hpp"

namespace wgk::coreconfig {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSecret = "internal-s3cret";

// One server process's part: its store, seeded from its own environment, and its follower.
struct Process {
    // SharedConfig keeps a plain reference to this store, so the store is declared first and
    // thereby destroyed last.
    std::unique_ptr<Store> store;
    std::shared_ptr<SharedConfig> shared;
    // Shared with the hook's lambda, which holds its own reference to the counter.
    std::shared_ptr<std::atomic<int>> hookCalls = std::make_shared<std::atomic<int>>(0);
};

class SharedConfigTest : public store::testing::StoreFixture {
protected:
    // The table must start empty: the tests expect the seeds to be served at first and the version
    // to count only their own pushes.
    void SetUp() override {
        StoreFixture::SetUp();
        sql("DELETE FROM wgk_core_config");
    }
    // `processes_` is destroyed before the base fixture's members, so the followers are stopped
    // here, while their stores still exist.
    void TearDown() override {
        for (auto& p : processes_) p->shared->stop();
        StoreFixture::TearDown();
    }

    // The hook goes in before load(), so that adopting an already stored configuration is counted
    // too. The returned reference stays valid as `processes_` grows, because the vector moves the
    // pointers and not the Process objects.
    Process& start(Info seed, std::string secret = kSecret) {
        auto p = std::make_unique<Process>();
        p->store = std::make_unique<Store>(std::move(seed));
        p->store->OnUpdate([calls = p->hookCalls](const Info&) { ++*calls; });
        p->shared = std::make_shared<SharedConfig>(
            ioc_.get_executor(), openPool(), *p->store, std::move(secret));
        auto loaded = run(p->shared->load());
        EXPECT_TRUE(loaded) << loaded.error().message();
        p->shared->start();
        processes_.push_back(std::move(p));
        return *processes_.back();
    }

    // Goes through Store::Push, the way a server's own push does, and not straight to
    // SharedConfig. ASSERT_TRUE leaves only this helper, so the calling test goes on after a
    // failure.
    void push(Process& p, Info info) {
        auto r = run(p.store->Push(std::move(info)));
        ASSERT_TRUE(r) << r.error().message();
    }

    // Runs the loop until `ok` holds or the deadline passes.
    template <class F>
    bool eventually(F ok, std::chrono::milliseconds within = 1000ms) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (!ok()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // An io_context that has run out of work returns at once from later runs until it is
            // restarted.
            ioc_.restart();
            ioc_.run_for(5ms);
        }
        return true;
    }

    std::vector<std::unique_ptr<Process>> processes_;
};

Info veyraAt(std::string url) {
    Info info;
    info.VeyraURL = std::move(url);
    return info;
}

TEST_F(SharedConfigTest, APushReachesEveryProcessAndEveryLaterOne) {
    Info seedB = veyraAt("http://seed-b");
    seedB.QuorvelURL = "http://q-seed";
    Process& a = start(veyraAt("http://seed-a"));
    // Store takes its seed as given and mergeInfo normalizes only the pushed side, so this seed is
    // normalized by hand.
    Process& b = start(normalizeInfo(seedB));
    // Nothing pushed yet: each process serves its own environment.
    EXPECT_EQ(a.store->Get().VeyraURL, "http://seed-a");
    EXPECT_EQ(b.store->Get().VeyraURL, "http://seed-b");
    EXPECT_EQ(*b.hookCalls, 0);

    Info first = veyraAt(" http://v1/ ");
    first.QuorvelSecret = " qs-1 ";
    push(a, first);
    EXPECT_EQ(a.store->Get().VeyraURL, "http://v1/");
    // No eventually() is needed here: the pushing process has adopted the result by the time its
    // push returns.
    EXPECT_EQ(*a.hookCalls, 1);
    EXPECT_TRUE(eventually([&] { return b.store->Get().VeyraURL == "http://v1/"; }));
    EXPECT_EQ(b.store->Get().QuorvelSecret, "qs-1");
    // What the push left empty still comes from the process's own environment.
    EXPECT_EQ(b.store->Get().QuorvelURL, "http://q-seed");

    Info second;
    // Trailing slashes all go from this address, while the Veyra address above kept its own.
    second.ComfyUIURL = "http://comfy///";
    push(b, second);
    EXPECT_TRUE(eventually([&] { return a.store->Get().ComfyUIURL == "http://comfy"; }));
    EXPECT_EQ(a.store->Get().VeyraURL, "http://v1/");
    // Each push calls each process's hook once, the pushing one's included.
    EXPECT_TRUE(eventually([&] { return *a.hookCalls == 2 && *b.hookCalls == 2; }));

    Process& later = start(veyraAt("http://seed-later"));
    EXPECT_EQ(later.store->Get().VeyraURL, "http://v1/");
    EXPECT_EQ(later.store->Get().ComfyUIURL, "http://comfy");
    EXPECT_EQ(later.store->Get().QuorvelSecret, "qs-1");
    // Two pushes are stored by now, but load() adopts their merged result in one step, hence one
    // hook call.
    EXPECT_EQ(*later.hookCalls, 1);

    // The secret is stored sealed; a process with another SECRET keeps the addresses only.
    EXPECT_EQ(column("SELECT count(*) FROM wgk_core_config WHERE info LIKE '%qs-1%' "
                     "OR position(convert_to('qs-1', 'UTF8') IN secrets) > 0"),
              "0");
    // Shows that the count of 0 above does not come from the secret having been left out.
    EXPECT_EQ(column("SELECT secrets IS NOT NULL FROM wgk_core_config"), "t");
    // start() also expects load() to succeed, so secrets that do not open must not fail the whole
    // load.
    Process& other = start(Info{}, "another-secret");
    EXPECT_EQ(other.store->Get().VeyraURL, "http://v1/");
    EXPECT_EQ(other.store->Get().QuorvelSecret, "");
}

// Each push sets a different field, so a push that overwrote another's result would show up as a
// missing value.
TEST_F(SharedConfigTest, ConcurrentPushesToSeveralProcessesKeepEveryValue) {
    std::vector<Process*> ps;
    for (int i = 0; i < 4; ++i) ps.push_back(&start(Info{}));
    std::vector<Info> pushes(4);
    pushes[0].VeyraURL = "http://veyra";
    pushes[1].ComfyUIURL = "http://comfy";
    pushes[2].OrrindelURL = "http://orrindel";
    pushes[3].QuorvelURLs = {"http://q1", "http://q2"};
    std::vector<std::future<base::Result<void>>> runs;
    for (int i = 0; i < 4; ++i) {
        // This only queues the coroutine; nothing runs until the loop below does, so all four
        // pushes are pending together.
        runs.push_back(asio::co_spawn(ioc_, ps[i]->store->Push(pushes[i]), asio::use_future));
    }
    // This thread is the one that runs the loop, so a plain get() on an unfinished push would
    // block forever.
    for (auto& f : runs) {
        ioc_.restart();
        while (f.wait_for(0s) != std::future_status::ready) ioc_.run_one_for(50ms);
        auto r = f.get();
        EXPECT_TRUE(r) << r.error().message();
    }
    // One step per push, counted from the empty table.
    EXPECT_EQ(column("SELECT version FROM wgk_core_config"), "4");
    for (Process* p : ps) {
        EXPECT_TRUE(eventually([&] {
            const Info info = p->store->Get();
            return info.VeyraURL == "http://veyra" && info.ComfyUIURL == "http://comfy" &&
                   info.OrrindelURL == "http://orrindel" && info.QuorvelURL == "http://q1";
        }));
    }
}

TEST(SealedSecrets, OpenOnlyWithTheSecretTheyWereSealedWith) {
    Info info;
    // The quotes here and the newline below must survive the round trip unchanged.
    info.SkellionSecret = "sk \"1\"";
    info.QuorvelSecret = "qs\n2";
    const auto sealed = sealSecrets(info, kSecret);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->find("qs"), std::string::npos);
    // A fresh nonce every time.
    EXPECT_NE(*sealed, *sealSecrets(info, kSecret));

    Info opened;
    ASSERT_TRUE(openSecrets(*sealed, kSecret, opened));
    EXPECT_EQ(opened.SkellionSecret, info.SkellionSecret);
    EXPECT_EQ(opened.QuorvelSecret, info.QuorvelSecret);

    Info refused;
    EXPECT_FALSE(openSecrets(*sealed, "other", refused));
    std::string tampered = *sealed;
    // Swaps one hex digit for a different one: '0' becomes '1' and anything else becomes '0'. The
    // text stays valid hexadecimal, so it is GCM's authentication that has to refuse it.
    tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == '0' ? '1' : '0';
    EXPECT_FALSE(openSecrets(tampered, kSecret, refused));
    EXPECT_FALSE(openSecrets("zz", kSecret, refused));
    // The same Info went through three failed opens, none of which may leave a secret behind.
    EXPECT_EQ(refused.QuorvelSecret, "");
    EXPECT_EQ(*sealSecrets(Info{}, kSecret), "");
}

}  // namespace
}  // namespace wgk::coreconfig
