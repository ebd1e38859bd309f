// Network addresses and address records from any bytes, in every stream
// form: whatever decodes writes a form that decodes to the same value.
#include <addrman.h>
#include <netaddress.h>
#include <streams.h>

#include <cassert>
#include <cstdint>
#include <vector>

namespace {

struct Form {
    int type;
    int version;
};

// The legacy and BIP 155 address forms, and the four record forms.
constexpr Form FORMS[] = {
    {SERIALIZE_TYPE_NETWORK, 70017},
    {SERIALIZE_TYPE_NETWORK, 70017 | SERIALIZE_ADDRV2},
    {SERIALIZE_TYPE_NETWORK, 209},
    {SERIALIZE_TYPE_DISK, 210300},
    {SERIALIZE_TYPE_DISK, 210300 | SERIALIZE_ADDRV2},
};

// Writes value, reads it back and writes that again: the same bytes, and
// the same value where the form has room for it.
template <typename T>
T RoundTrip(const T& value, const Form& form) {
    CDataStream first(form.type, form.version);
    first << value;
    const std::vector<uint8_t> written(first.begin(), first.end());
    T back;
    first >> back;
    assert(first.empty());
    CDataStream second(form.type, form.version);
    second << back;
    assert(written == std::vector<uint8_t>(second.begin(), second.end()));
    const CNetAddress& a = value;
    if ((form.version & SERIALIZE_ADDRV2) || a.FitsAddrV1()) {
        assert(static_cast<const CNetAddress&>(back) == a);
    }
    return back;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Form& form = FORMS[data[0] % (sizeof(FORMS) / sizeof(FORMS[0]))];
    const std::vector<uint8_t> bytes(data + 1, data + size);
    {
        CDataStream s(bytes, form.type, form.version);
        try {
            while (!s.empty()) {
                CNetAddress addr;
                s >> addr;
                RoundTrip(addr, form);
                (void)addr.ToText();
                (void)addr.GroupKey({});
                if (!addr.IsInternalNetwork() && addr.FitsAddrV1()) {
                    CDataStream legacy(SERIALIZE_TYPE_NETWORK, 70017);
                    legacy << addr;
                    CNetAddress back;
                    legacy >> back;
                    assert(back == addr);
                }
            }
        } catch (const std::ios_base::failure&) {
        }
    }
    {
        CDataStream s(bytes, form.type, form.version);
        try {
            while (!s.empty()) {
                PeerAddressRecord record;
                s >> record;
                const PeerAddressRecord back = RoundTrip(record, form);
                assert(back.nServiceFlags == record.nServiceFlags);
                assert(back.Port() == record.Port());
                if (form.version != 209) assert(back.nLastSeen == record.nLastSeen);
                (void)record.ToText();
            }
        } catch (const std::ios_base::failure&) {
        }
    }
    return 0;
}
