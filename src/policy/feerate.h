// FeeRate: the node's one fee-rate value, drimlets per 1000 virtual bytes.
//
// Relay and pool limits, the dust rule, replacement, the fee estimator and
// the fee filter, block assembly, the wallets and RPC all compare and charge
// fees through it. A transaction with an extension-block part pays a fixed
// MWEB_FEE_PER_WEIGHT drimlets per unit of extension-block weight on top of
// the rate for its canonical size; the rate derived from a paid fee takes
// that term off first, and FeeForSizeAndMwebWeight adds it back.
//
// Arithmetic is signed 64-bit and truncates toward zero; a result beyond
// that range (from the fees of a heavily prioritised package, say) is
// clamped to it. Sizes and weights above the largest signed 64-bit value
// break a precondition (assertion); nothing the node computes comes near it.
//
// Thread safety: a small value type; copies are independent.
#ifndef TARNVALE_POLICY_FEERATE_H
#define TARNVALE_POLICY_FEERATE_H

#include <consensus/amount.h>
#include <util/fees.h>

#include <compare>
#include <cstdint>
#include <string>
#include <type_traits>

// The coin and the smallest unit as fee-rate texts name them.
inline constexpr const char* CurrencyUnitText = "TARNV";
inline constexpr const char* CurrencyAtomText = "dlm";

// What one unit of extension-block weight costs, in drimlets. Not a setting.
static constexpr CAmount MWEB_FEE_PER_WEIGHT = 100;

class FeeRate {
public:
    // The zero rate.
    FeeRate() = default;
    // A rate given directly, per 1000 virtual bytes.
    template <typename I>
    requires std::is_integral_v<I>
    explicit FeeRate(I rate_per_kvb) : m_rate(static_cast<CAmount>(rate_per_kvb)) {}

    // The rate at which a transaction of nBytes_ virtual bytes and
    // mweb_weight extension-block weight pays for its canonical size when
    // it pays `fee`: (fee - 100 * weight) * 1000 / nBytes_, or 0 when the
    // weight term is positive and not covered, or when the size is 0.
    FeeRate(CAmount fee, uint64_t nBytes_, uint64_t mweb_weight = 0);

    // rate * nBytes_ / 1000, at least 1 (or -1 for a negative rate) when
    // that truncates to 0 for a non-zero size; 0 for size 0.
    CAmount FeeForSize(uint64_t nBytes_) const;
    // FeeForSize plus 100 drimlets per weight unit, added also at size 0.
    CAmount FeeForSizeAndMwebWeight(uint64_t nBytes_, uint64_t mweb_weight) const;
    // The rate per 1000 virtual bytes (FeeForSize(1000)).
    CAmount PerKvB() const { return m_rate; }

    // FeeMode::DlmPerVByte: "%d.%03d dlm/vB"; every other mode:
    // "%d.%08d TARNV/kvB". A negative rate gets one leading '-' and the
    // magnitude's digits.
    std::string ToString(FeeMode mode = FeeMode::Unset) const;

    friend bool operator==(const FeeRate& a, const FeeRate& b) { return a.m_rate == b.m_rate; }
    friend auto operator<=>(const FeeRate& a, const FeeRate& b) { return a.m_rate <=> b.m_rate; }

private:
    CAmount m_rate{0};
};

// A rate computed in floating point (a decayed average, the rolling
// minimum) as a FeeRate: the nearest integer, halves away from zero; beyond
// the signed 64-bit range the nearest end of it; NaN gives the zero rate.
FeeRate RoundedFeeRate(double per_kvb);

#endif  // TARNVALE_POLICY_FEERATE_H
