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
    // Declared outside the block because the destructor of a future from std::async waits for its
    // task. Inside, it would be destroyed before the writer, while the commitment still waits for
    // the lock, and the test would hang.
    std::future<Commitment> commit;
    {
        Writer writer(PedersenContext());
        commit = std::async(std::launch::async,
                            [&] { return PedersenOps::Commit(1, BlindingFactor(one)); });
        auto key = std::async(std::launch::async,
                              [&] { return PublicKeyOps::Calculate(BigInt<32>(one)); });
        EXPECT_EQ(key.wait_for(5s), std::future_status::ready);
        // A pass costs the full 50 ms. A thread that starts late also reports timeout, so a slow
        // machine cannot fail this line; the commitment must then finish once the block has
        // released the writer.
        EXPECT_EQ(commit.wait_for(50ms), std::future_status::timeout);
        // The writer reads without a second lock.
        EXPECT_NE(writer->Get(), nullptr);
    }
    EXPECT_EQ(commit.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(commit.get().IsZero());
}

TEST(Context, ReadersShare) {
    Reader reader(PedersenContext());
    auto other = std::async(std::launch::async, [] {
        Reader r(PedersenContext());
        return r->Get();
    });
    ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(other.get(), reader->Get());
}

TEST(Context, Randomized) {
    Writer writer(SchnorrContext());
    EXPECT_EQ(Randomized(writer), writer->Get());
}
