#include <policy/feerate.h>
#include <tinyformat.h>

#include <cassert>
#include <cstdlib>
#include <limits>

FeeRate::FeeRate(CAmount fee, uint64_t nBytes_, uint64_t mweb_weight) {
    assert(nBytes_ <= uint64_t(std::numeric_limits<int64_t>::max()));
    assert(mweb_weight <= uint64_t(std::numeric_limits<int64_t>::max()));
    const int64_t size = static_cast<int64_t>(nBytes_);
    const CAmount mweb_fee = MWEB_FEE_PER_WEIGHT * static_cast<int64_t>(mweb_weight);
    if (mweb_fee > 0 && fee < mweb_fee) {
        m_rate = 0;
    } else if (size == 0) {
        m_rate = 0;
    } else {
        m_rate = (fee - mweb_fee) * 1000 / size;
    }
}

CAmount FeeRate::FeeForSize(uint64_t nBytes_) const {
    assert(nBytes_ <= uint64_t(std::numeric_limits<int64_t>::max()));
    const int64_t size = static_cast<int64_t>(nBytes_);
    CAmount fee = m_rate * size / 1000;
    if (fee == 0 && size != 0) {
        if (m_rate > 0) fee = 1;
        if (m_rate < 0) fee = -1;
    }
    return fee;
}

CAmount FeeRate::FeeForSizeAndMwebWeight(uint64_t nBytes_, uint64_t mweb_weight) const {
    assert(mweb_weight <= uint64_t(std::numeric_limits<int64_t>::max()));
    return FeeForSize(nBytes_) + MWEB_FEE_PER_WEIGHT * static_cast<int64_t>(mweb_weight);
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
