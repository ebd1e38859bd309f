// Extension-block parts that the wallet's block tests lay in blocks and
// transactions without a real sender: a stealth address of a wallet, an
// output paying one, an input that names the output it spends by its id
// alone, and a transaction of such parts.
#ifndef TARNVALE_TEST_WALLET_MWEB_PARTS_H
#define TARNVALE_TEST_WALLET_MWEB_PARTS_H

#include <gtest/gtest.h>
#include <mw/mw_tx_builder.h>
#include <primitives/transaction.h>
#include <wallet/wallet.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace mwebparts {

// The wallet's stealth address at `index` (a test failure when it has none).
inline StealthAddress Address(CWallet& wallet, uint32_t index) {
    StealthAddress address;
    EXPECT_TRUE(wallet.m_mweb_wallet->GetStealthAddress(index, address)) << index;
    return address;
}

// An output of `value` to `address`, from the sender key of seed `sender`.
inline Output Pay(const StealthAddress& address, uint64_t value, uint8_t sender) {
    return CreateStealthOutput(nullptr, mwtest::Secret(sender), address, value);
}

inline Input Spend(const mw::Hash& output_id) {
    return Input(0, output_id, Commitment(), std::nullopt, PublicKey(), {}, Signature());
}

// A transaction of extension-block parts alone. Its id is its kernel's,
// which `fee` makes its own; the kernel is what a block holds of it.
inline CTransactionRef MwebOnlyTx(std::vector<Input> inputs, std::vector<Output> outputs,
                                  int64_t fee) {
    CMutableTransaction mtx;
    Kernel kernel(KernelFeature::Fee, fee, std::nullopt, {}, std::nullopt, std::nullopt, {},
                  Commitment(), Signature());
    mtx.m_mwebTx = MakeMwebTransaction(BlindingFactor(), BlindingFactor(), std::move(inputs),
                                       std::move(outputs), {std::move(kernel)});
    return MakeTransactionRef(CTransaction(mtx));
}

}  // namespace mwebparts

#endif  // TARNVALE_TEST_WALLET_MWEB_PARTS_H
