// Serialized values arrive from peers and files: any bytes must either be
// refused with a stream failure or read into a value that writes back to
// exactly the bytes consumed (every form read here is canonical).
#include <serialize.h>
#include <streams.h>
#include <uint256.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Uses abort because assert disappears in builds that define NDEBUG.
void Check(bool ok) {
    if (!ok) std::abort();
}

// Both callbacks share a variable of the caller: `read` fills it and `write` puts it out again, so
// `write` runs only after a successful read. A stream failure counts as a refusal; any other
// exception escapes and ends the run.
template <typename Read, typename Write>
void RoundTrip(const std::vector<unsigned char>& input, Read read, Write write) {
    CDataStream in(input, SERIALIZE_TYPE_NETWORK, 70017);
    try {
        read(in);
    } catch (const std::ios_base::failure&) {
        return;
    }
    // size() counts the unread bytes, so an input of 10 bytes with 7 left has 3 consumed. Trailing
    // bytes are allowed and are not compared.
    const size_t consumed = input.size() - in.size();
    CDataStream out(SERIALIZE_TYPE_NETWORK, 70017);
    write(out);
    // The sizes are compared first, so the memcmp below cannot run past the end of `out`.
    Check(out.size() == consumed);
    Check(std::memcmp(out.data(), input.data(), consumed) == 0);
}

template <typename T>
void Value(const std::vector<unsigned char>& input) {
    T value;
    RoundTrip(
        input, [&](CDataStream& s) { s >> value; },
        [&](CDataStream& s) {
            s << value;
            // The stream handed to the writer starts empty, so its size is the length of this one
            // value and can be held against the computed size.
            Check(SerializedSize(value, 70017) == s.size());
        });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the form and is not part of the data to decode: 15 % 14 picks case 1.
    const uint8_t kind = data[0];
    const std::vector<unsigned char> input(data + 1, data + size);
    switch (kind % 14) {
        case 0:
        case 1: {
            // Case 0 reads with the range check and case 1 without it, so sizes above
            // MAX_SERIALIZED_SIZE also get a round trip.
            const bool range_check = kind % 14 == 0;
            uint64_t n = 0;
            RoundTrip(
                input, [&](CDataStream& s) { n = ReadCompactSize(s, range_check); },
                [&](CDataStream& s) {
                    Check(!range_check || n <= MAX_SERIALIZED_SIZE);
                    PutCompactSize(s, n);
                    Check(CompactSizeLength(n) == s.size());
                });
            break;
        }
        case 2: {
            uint32_t n = 0;
            RoundTrip(
                input, [&](CDataStream& s) { n = ReadVarInt<uint32_t>(s); },
                [&](CDataStream& s) {
                    PutVarInt(s, n);
                    Check(VarIntLength(n) == s.size());
                });
            break;
        }
        case 3: {
            uint64_t n = 0;
            RoundTrip(
                input, [&](CDataStream& s) { n = ReadVarInt<uint64_t>(s); },
                [&](CDataStream& s) {
                    PutVarInt(s, n);
                    Check(VarIntLength(n) == s.size());
                });
            break;
        }
        case 4: {
            int32_t n = 0;
            RoundTrip(
                input, [&](CDataStream& s) { n = ReadVarInt<int32_t>(s); },
                [&](CDataStream& s) {
                    // A signed read that succeeds must not give a negative number. This is checked
                    // before the value is written back.
                    Check(n >= 0);
                    PutVarInt(s, n);
                });
            break;
        }
        case 5: {
            int64_t n = 0;
            RoundTrip(
                input, [&](CDataStream& s) { n = ReadVarInt<int64_t>(s); },
                [&](CDataStream& s) {
                    Check(n >= 0);
                    PutVarInt(s, n);
                });
            break;
        }
        case 6:
            Value<std::vector<unsigned char>>(input);
            break;
        case 7:
            Value<std::string>(input);
            break;
        case 8:
            Value<std::vector<uint32_t>>(input);
            break;
        case 9:
            Value<std::vector<uint256>>(input);
            break;
        case 10:
            Value<std::vector<std::vector<unsigned char>>>(input);
            break;
        case 11:
            // Up to 28 elements are held inside the object and longer ones on the heap, so the
            // input's length decides which storage is used.
            Value<prevector<28, unsigned char>>(input);
            break;
        case 12: {
            // A compact size can hold far more than 16 bits, so larger values must be refused. If
            // 65536 (fe 00 00 01 00) were cut to 0, one byte would be written for five consumed
            // and the round trip would abort.
            uint16_t idx = 0;
            RoundTrip(
                input, [&](CDataStream& s) { s >> AsCompactSize(idx); },
                [&](CDataStream& s) { s << AsCompactSize(idx); });
            break;
        }
        case 13: {
            // Non-canonical on purpose: any presence byte but 1 means absent, and
            // repeated map keys are dropped; what was read must still read back.
            std::map<std::string, std::optional<uint32_t>> m;
            // RoundTrip does not fit here because it compares bytes: two entries with the same key
            // are read as one, so the output is shorter than the input. The values are compared
            // instead.
            CDataStream in(input, SERIALIZE_TYPE_NETWORK, 70017);
            try {
                in >> m;
            } catch (const std::ios_base::failure&) {
                return 0;
            }
            CDataStream out(SERIALIZE_TYPE_NETWORK, 70017);
            out << m;
            std::map<std::string, std::optional<uint32_t>> again;
            out >> again;
            // The second read must give an equal map and also use up everything that was written.
            Check(again == m && out.empty());
            break;
        }
    }
    return 0;
}
