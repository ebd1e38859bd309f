/*
 * Builds transaction kernels, works out what each does to the supply, and orders and prints them.
 * The constructor checks the amounts and the match between feature bits and optional fields before
 * it computes the kernel id. GetSupplyChange builds on GetPegOutTotal, and operator< sorts by that
 * change and then by id. Peg-in and peg-out coins get their printed form here too.
 */
#include <mw/common/Format.h>
#include <mw/models/tx/Kernel.h>
#include <mw/models/tx/PegInCoin.h>
#include <mw/models/tx/PegOutCoin.h>
#include <util/strencodings.h>

#include <cassert>

namespace {

// Two's-complement wrap instead of undefined overflow on hostile amounts.
int64_t WrappingAdd(int64_t a, int64_t b) {
    // Unsigned arithmetic is defined modulo 2^64, so the largest int64_t plus 1 gives the
    // smallest.
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t WrappingSub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

}  // namespace

void Kernel::CheckAmounts(const std::optional<int64_t>& fee, const std::optional<int64_t>& pegin,
                          const std::optional<int32_t>& lock_height) {
    mw::ser::RequireNotNegative(fee, "Kernel fee");
    mw::ser::RequireNotNegative(pegin, "Kernel peg-in amount");
    mw::ser::RequireNotNegative(lock_height, "Kernel lock height");
}

Kernel::Kernel(uint8_t features, std::optional<int64_t> fee, std::optional<int64_t> pegin,
               std::vector<PegOutCoin> pegouts, std::optional<int32_t> lock_height,
               std::optional<PublicKey> stealth_excess, std::vector<uint8_t> extra_data,
               Commitment excess, Signature signature)
    : m_features(features),
      m_fee(fee),
      m_pegin(pegin),
      m_pegouts(std::move(pegouts)),
      m_lockHeight(lock_height),
      m_stealthExcess(std::move(stealth_excess)),
      m_extraData(std::move(extra_data)),
      m_excess(std::move(excess)),
      m_signature(std::move(signature)) {
    CheckAmounts(m_fee, m_pegin, m_lockHeight);
    // Readers decide by the bits, the writer by presence: they must agree.
    assert(HasFeature(KernelFeature::Fee) == m_fee.has_value());
    assert(HasFeature(KernelFeature::PegIn) == m_pegin.has_value());
    assert(HasFeature(KernelFeature::PegOut) == !m_pegouts.empty());
    assert(HasFeature(KernelFeature::HeightLock) == m_lockHeight.has_value());
    assert(HasFeature(KernelFeature::StealthExcess) == m_stealthExcess.has_value());
    // An empty list counts as absent, so a set ExtraData bit with no bytes trips this assert.
    assert(HasFeature(KernelFeature::ExtraData) == !m_extraData.empty());
    m_kernelID = HashSerialized(*this);
}

int64_t Kernel::GetPegOutTotal() const {
    int64_t total = 0;
    for (const PegOutCoin& pegout : m_pegouts) total = WrappingAdd(total, pegout.GetAmount());
    return total;
}

int64_t Kernel::GetSupplyChange() const {
    // Peg-ins add to the supply, fees and peg-outs take from it: a peg-in of 100, a fee of 5 and
    // peg-outs of 20 and 30 give 45.
    int64_t change = m_pegin.value_or(0);
    change = WrappingSub(change, m_fee.value_or(0));
    return WrappingSub(change, GetPegOutTotal());
}

bool Kernel::operator<(const Kernel& rhs) const {
    const int64_t lhs_change = GetSupplyChange();
    const int64_t rhs_change = rhs.GetSupplyChange();
    // The comparison is reversed so that larger changes come first: 45, 0, -5. Equal changes fall
    // back to the id.
    if (lhs_change != rhs_change) return lhs_change > rhs_change;
    return m_kernelID < rhs.m_kernelID;
}

std::string Kernel::Format() const {
    // Absent amounts print as 0, the same as amounts of zero.
    return FormatPrintable("kern(kernel_id:{}, commit:{}, pegin: {}, pegout: {}, fee: {})",
                           m_kernelID, m_excess, m_pegin.value_or(0), GetPegOutTotal(),
                           m_fee.value_or(0));
}

std::string PegInCoin::Format() const {
    return FormatPrintable("PegInCoin(kernel_id: {}, amount: {})", m_kernelID, m_amount);
}

std::string PegOutCoin::Format() const {
    return FormatPrintable("PegOutCoin(scriptPubKey:{}, amount:{})", BytesToHex(m_scriptPubKey),
                           m_amount);
}
