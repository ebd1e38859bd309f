// Context locks: a writer excludes readers of its own context only, and
// readers share.

#include <gtest/gtest.h>
#include <mw/crypto/Context.h>
#include <mw/crypto/Pedersen.h>
#include <mw/crypto/PublicKeys.h>

#include <chrono>
#include <future>

using namespace std::chrono_literals;

TEST(Context, WriterExcludesOnlyItsOwnContext) {
    std::vector<uint8_t> one(32, 0);
    one[31] = 1;
    std::future<Commitment> commit;
    {
        auto writer = PedersenContext().Write();
        commit = std::async(std::launch::async,
                            [&] { return PedersenOps::Commit(1, BlindingFactor(one)); });
        auto key = std::async(std::launch::async,
                              [&] { return PublicKeyOps::Calculate(BigInt<32>(one)); });
        EXPECT_EQ(key.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(commit.wait_for(50ms), std::future_status::timeout);
        // The writer reads without a second lock.
        EXPECT_NE(writer->Get(), nullptr);
    }
    EXPECT_EQ(commit.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(commit.get().IsZero());
}

TEST(Context, ReadersShare) {
    auto reader = PedersenContext().Read();
    auto copy = reader;  // copies share one lock
    auto other = std::async(std::launch::async, [] {
        auto r = PedersenContext().Read();
        return r->Get() != nullptr;
    });
    ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(other.get());
    EXPECT_EQ(copy->Get(), reader->Get());
}

TEST(Context, Randomized) {
    auto writer = SchnorrContext().Write();
    EXPECT_EQ(Randomized(writer), writer->Get());
}
