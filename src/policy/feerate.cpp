#include <policy/feerate.h>
#include <tinyformat.h>

#include <cassert>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

// Products of prioritised package fees and rates can leave the 64-bit
// range; they are taken at 128 bits and clamped, which changes nothing for
// results that fit.
CAmount Clamped(__int128 value) {
    constexpr __int128 lo = std::numeric_limits<CAmount>::min();
    constexpr __int128 hi = std::numeric_limits<CAmount>::max();
    return static_cast<CAmount>(value < lo ? lo : value > hi ? hi : value);
}

}  // namespace

FeeRate::FeeRate(CAmount fee, uint64_t nBytes_, uint64_t mweb_weight) {
    assert(nBytes_ <= uint64_t(std::numeric_limits<int64_t>::max()));
    assert(mweb_weight <= uint64_t(std::numeric_limits<int64_t>::max()));
    const int64_t size = static_cast<int64_t>(nBytes_);
    const CAmount mweb_fee =
        Clamped(__int128{MWEB_FEE_PER_WEIGHT} * static_cast<int64_t>(mweb_weight));
    if (mweb_fee > 0 && fee < mweb_fee) {
        m_rate = 0;
    } else if (size == 0) {
        m_rate = 0;
    } else {
        m_rate = Clamped((__int128{fee} - mweb_fee) * 1000 / size);
    }
}

CAmount FeeRate::FeeForSize(uint64_t nBytes_) const {
    assert(nBytes_ <= uint64_t(std::numeric_limits<int64_t>::max()));
    const int64_t size = static_cast<int64_t>(nBytes_);
    CAmount fee = Clamped(__int128{m_rate} * size / 1000);
    if (fee == 0 && size != 0) {
        if (m_rate > 0) fee = 1;
        if (m_rate < 0) fee = -1;
    }
    return fee;
}

CAmount FeeRate::FeeForSizeAndMwebWeight(uint64_t nBytes_, uint64_t mweb_weight) const {
    assert(mweb_weight <= uint64_t(std::numeric_limits<int64_t>::max()));
    return Clamped(__int128{FeeForSize(nBytes_)} +
                   __int128{MWEB_FEE_PER_WEIGHT} * static_cast<int64_t>(mweb_weight));
}

FeeRate RoundedFeeRate(double per_kvb) {
    if (std::isnan(per_kvb)) return FeeRate(0);
    // 2^63: the first double past the largest rate; the most negative rate
    // is exactly -2^63.
    constexpr double limit = 9223372036854775808.0;
    if (per_kvb >= limit) return FeeRate(std::numeric_limits<CAmount>::max());
    if (per_kvb <= -limit) return FeeRate(std::numeric_limits<CAmount>::min());
    return FeeRate(std::llround(per_kvb));
}

std::string FeeRate::ToString(FeeMode mode) const {
    // The magnitude as unsigned, so that the most negative rate has digits too.
    const bool negative = m_rate < 0;
    const uint64_t magnitude =
        negative ? uint64_t{0} - static_cast<uint64_t>(m_rate) : static_cast<uint64_t>(m_rate);
    const char* sign = negative ? "-" : "";
    if (mode == FeeMode::DlmPerVByte) {
        return StringFormat("%s%d.%03d %s/vB", sign, magnitude / 1000, magnitude % 1000,
                            CurrencyAtomText);
    }
    return StringFormat("%s%d.%08d %s/kvB", sign, magnitude / COIN, magnitude % COIN,
                        CurrencyUnitText);
}
