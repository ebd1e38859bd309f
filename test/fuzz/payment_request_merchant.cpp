// The merchant name of a payment request stored with a sent transaction
// (wallet file contents): the scan never reads past the request, and a name
// it finds lies wholly inside it, right after a string type and a one-byte
// length below 0x80 that follow the second common-name attribute.
#include <qt/transactiondesc.h>

#include <QString>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly `size` bytes, so that a read past the end is one
    // past the allocation and the sanitizer sees it.
    std::string request(reinterpret_cast<const char*>(data), size);
    request.shrink_to_fit();
    QString merchant;
    const bool found = TransactionDesc::paymentRequestMerchant(request, merchant);
    if (found) {
        const std::string cn("\x06\x03\x55\x04\x03", 5);
        const size_t first = request.find(cn);
        assert(first != std::string::npos);
        const size_t second = request.find(cn, first + cn.size());
        assert(second != std::string::npos);
        const size_t length_at = second + cn.size() + 1;
        assert(length_at < request.size());
        const auto length = static_cast<uint8_t>(request[length_at]);
        assert(length < 0x80);
        assert(length_at + 1 + length <= request.size());
        assert(merchant == QString::fromUtf8(request.data() + length_at + 1, length));
    }
    // Every order-form text over the same bytes stays within them too.
    (void)TransactionDesc::paymentRequestText({{"PaymentRequest", request}, {"Message", request}});
    return 0;
}
