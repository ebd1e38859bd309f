// Text decoders reached from RPC arguments, configuration values and URLs:
// every one must refuse or round-trip, never crash.
#include <util/bip32.h>
#include <util/moneystr.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <util/url.h>

#include <cassert>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built with an explicit length, so zero bytes inside the input reach the decoders instead of
    // ending the text.
    const std::string text(reinterpret_cast<const char*>(data), size);

    const std::vector<unsigned char> hex = HexToBytesFromString(text);
    // The encoder writes lower case, so "AB" comes back as "ab" and the input is lowered before
    // comparing.
    if (IsHexDigits(text)) assert(BytesToHex(hex) == ToLowerText(text));

    bool invalid = false;
    const std::string b64 = FromBase64(text, &invalid);
    if (!invalid) (void)ToBase64FromString(b64);
    const std::string b32 = FromBase32Text(text, &invalid);
    if (!invalid) (void)ToBase32FromString(b32);

    int32_t i32;
    int64_t i64;
    uint32_t u32;
    uint64_t u64;
    uint8_t u8;
    double d;
    // The numbers are compared only after both parsers succeed, as neither variable is set before
    // that. "4294967296" fits 64 bits but not 32, so it is not compared.
    if (ParseInt64Strict(text, &i64) && ParseInt32Strict(text, &i32)) assert(i32 == i64);
    if (ParseUInt64Strict(text, &u64) && ParseUInt32Strict(text, &u32)) assert(u32 == u64);
    (void)ParseUInt8Strict(text, &u8);
    (void)ParseDoubleStrict(text, &d);
    (void)ParseSignedDecimal(text);
    int64_t fixed;
    (void)ParseFixedPointText(text, 8, &fixed);

    CAmount amount;
    if (ParseAmountText(text, amount)) {
        CAmount again;
        // Compares amounts, not text, because several spellings can mean one amount, such as "1.0"
        // and "1.00".
        assert(ParseAmountText(FormatAmount(amount), again) && again == amount);
    }

    std::vector<uint32_t> path;
    if (ParseKeyPath(text, path)) {
        std::vector<uint32_t> again;
        assert(ParseKeyPath(WriteKeyPath(path), again) && again == path);
    }

    (void)ParseIsoDateTime(text);
    // Text such as "a%00b" must not produce a string with a zero byte in it.
    if (auto decoded = DecodeUrlComponent(text)) assert(decoded->find('\0') == std::string::npos);

    uint16_t port = 0;
    std::string host;
    SplitHostAndPort(text, port, host);
    (void)KeepSafeCharacters(text);
    (void)WrapParagraph(text, 79, 4);
    return 0;
}
