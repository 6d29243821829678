// The main of every test binary.

#include <gtest/gtest.h>

namespace {

// gtest skips the tests of a suite whose SetUpTestSuite failed, and ctest counts skipped tests
// as no failure: a suite without its database or its server would pass unnoticed. Each of
// those tests fails instead.
class FailTestsOfAFailedSuite : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& info) override {
        const testing::TestSuite* suite = testing::UnitTest::GetInstance()->current_test_suite();
        if (suite != nullptr && suite->ad_hoc_test_result().Failed()) {
            ADD_FAILURE() << "the set-up of " << info.test_suite_name()
                          << " failed (its failure is reported above)";
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new FailTestsOfAFailedSuite);
    return RUN_ALL_TESTS();
}
