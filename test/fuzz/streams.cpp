// Streams are driven by a sequence of operations from the input and checked
// against a plain model of the bytes they hold or read.
#include <streams.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

// Once the input is used up, reads give zero, so an operation begun on the last byte still gets
// its arguments and the loops end at their next Empty() test.
class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool Empty() const { return m_pos >= m_size; }
    uint8_t Byte() { return Empty() ? 0 : m_data[m_pos++]; }
    uint16_t Word() { return static_cast<uint16_t>(Byte() | Byte() << 8); }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos{0};
};

// The model holds just the unread bytes: writes append to it, while reads and skips erase from its
// front. Each operation is applied to both sides and their contents are then compared.
void DataStreamOps(Input& in) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, 70017);
    std::vector<unsigned char> model;
    unsigned char buf[512];
    while (!in.Empty()) {
        const uint8_t op = in.Byte();
        // Bit 0x10 adds 256, so n runs from 0 to 511 and fits the 512-byte buffer.
        const size_t n = in.Byte() + (op & 0x10 ? 256 : 0);
        switch (op % 4) {
            case 0:
                // The bytes depend on both position and operation, so data that is shifted or
                // taken from another write shows up in the comparison.
                for (size_t i = 0; i < n; ++i) buf[i] = static_cast<unsigned char>(i * 7 + op);
                s.write(buf, n);
                model.insert(model.end(), buf, buf + n);
                break;
            case 1:
                try {
                    s.read(buf, n);
                    // Success and failure are both checked: a read may succeed only when enough
                    // bytes are there, and may throw only when they are not. The model is left
                    // alone on failure, so the comparison after the switch also proves that a
                    // failed read consumed nothing.
                    Check(n <= model.size());
                    Check(std::equal(buf, buf + n, model.begin()));
                    model.erase(model.begin(), model.begin() + n);
                } catch (const std::ios_base::failure&) {
                    Check(n > model.size());
                }
                break;
            case 2: {
                // Bit 0x20 makes negative skips possible: n = 10 gives -290, which must throw,
                // while n = 400 gives 100, which must work if 100 bytes are there.
                const int skip = static_cast<int>(n) - (op & 0x20 ? 300 : 0);
                try {
                    s.ignore(skip);
                    Check(skip >= 0 && static_cast<size_t>(skip) <= model.size());
                    model.erase(model.begin(), model.begin() + skip);
                } catch (const std::ios_base::failure&) {
                    Check(skip < 0 || static_cast<size_t>(skip) > model.size());
                }
                break;
            }
            case 3:
                // The key is applied from the first byte on. The model has no bytes that were
                // already read, so its index 0 lines up with the stream's start only while nothing
                // has been consumed.
                if (s.ReadPosition() == 0) {
                    const unsigned char key[3] = {op, static_cast<unsigned char>(n), 0x5A};
                    // The key has 0 to 3 bytes. An empty key must leave the stream unchanged, and
                    // the `len &&` test below keeps the modulo from dividing by zero.
                    const size_t len = n % 4;
                    s.DataStreamXor(std::span<const unsigned char>(key, len));
                    for (size_t i = 0; len && i < model.size(); ++i) model[i] ^= key[i % len];
                }
                break;
        }
        Check(s.size() == model.size());
        Check(std::equal(s.begin(), s.end(), model.begin(), model.end()));
    }
}

void BufferedFileOps(Input& in) {
    // The contents come from the same input as the operations. If the input ends while the file is
    // being filled, the rest is zeros and no operation follows.
    std::vector<unsigned char> file(in.Word() % 4096);
    for (size_t i = 0; i < file.size(); ++i) file[i] = in.Byte();
    const uint64_t buffer_size = 2 + in.Byte() % 200;
    // Always less than the buffer size, which is between 2 and 201.
    const uint64_t rewind = in.Byte() % buffer_size;
    // fmemopen may refuse a size of zero, so an empty file comes from tmpfile. Otherwise the
    // stream reads directly from the vector's memory, so `file` must not be resized and must
    // outlive the stream.
    std::FILE* f = file.empty() ? std::tmpfile() : fmemopen(file.data(), file.size(), "rb");
    if (!f) return;
    CBufferedFile bf(f, buffer_size, rewind, SERIALIZE_TYPE_DISK, 210300);
    uint64_t limit = CBufferedFile::NO_LIMIT;
    unsigned char buf[256];
    while (!in.Empty()) {
        const uint8_t op = in.Byte();
        const uint64_t pos = bf.ReadPosition();
        switch (op % 5) {
            case 0: {
                const size_t n = in.Byte();
                try {
                    bf.read(buf, n);
                    // Both bounds apply. With a file of 100 bytes, position 90 and limit 95,
                    // reading 5 bytes must work and reading 6 must throw.
                    Check(pos + n <= file.size() && pos + n <= limit);
                    Check(n == 0 || std::memcmp(buf, file.data() + pos, n) == 0);
                    Check(bf.ReadPosition() == pos + n);
                } catch (const std::ios_base::failure&) {
                    // Nothing is checked about the position after a failed read; the next round
                    // asks for it again.
                    Check(pos + n > file.size() || pos + n > limit);
                }
                break;
            }
            case 1: {
                // Reaches up to 49 bytes past the end of the file, so refusals occur too. The
                // added 50 also keeps the divisor above zero for an empty file.
                const uint64_t target = in.Word() % (file.size() + 50);
                if (bf.MoveTo(target)) {
                    Check(bf.ReadPosition() == target);
                } else {
                    Check(bf.ReadPosition() != target);
                }
                break;
            }
            case 2:
                // Bit 0x80 lifts the limit, which must always succeed. Otherwise a new limit is
                // tried: the model takes it over only if it was accepted, and it may be refused
                // only when it lies before the current position.
                if (op & 0x80) {
                    Check(bf.LimitReadsTo());
                    limit = CBufferedFile::NO_LIMIT;
                } else {
                    const uint64_t l = in.Word() % (file.size() + 50);
                    if (bf.LimitReadsTo(l))
                        limit = l;
                    else
                        Check(l < pos);
                }
                break;
            case 3: {
                const uint8_t b = in.Byte();
                try {
                    bf.SeekByte(b);
                    const uint64_t at = bf.ReadPosition();
                    // The search must stop on the first match and not behind it, so no byte
                    // between the old position and the new one may match.
                    Check(at < file.size() && file[at] == b);
                    for (uint64_t i = pos; i < at; ++i) Check(file[i] != b);
                } catch (const std::ios_base::failure&) {
                    // A failed search must mean that the byte is nowhere between the old position
                    // and the end of the file. The read limit plays no part in this check.
                    for (uint64_t i = pos; i < file.size(); ++i) Check(file[i] != b);
                }
                break;
            }
            case 4:
                // Just a true answer is checked; a false one is accepted even at the end of the
                // file.
                if (bf.AtEnd()) Check(pos == file.size() || file.empty());
                break;
        }
    }
}

void VectorOps(Input& in) {
    std::vector<unsigned char> target(in.Byte());
    // May equal the size, in which case the first write appends at once, but it never lies beyond
    // it.
    const size_t start = target.empty() ? 0 : in.Byte() % (target.size() + 1);
    std::vector<unsigned char> model = target;
    size_t pos = start;
    PositionedVectorWriter w(SERIALIZE_TYPE_NETWORK, 70017, target, start);
    for (int i = 0; i < 8 && !in.Empty(); ++i) {
        std::vector<unsigned char> chunk(in.Byte() % 64, static_cast<unsigned char>(i));
        w.write(chunk.data(), chunk.size());
        for (unsigned char c : chunk) {
            // Writes replace existing bytes first and then grow the vector: with 4 bytes, start 2
            // and a chunk of 5, two bytes are replaced and three appended, giving 7.
            if (pos < model.size())
                model[pos] = c;
            else
                model.push_back(c);
            ++pos;
        }
    }
    Check(target == model);
    VectorReader r(SERIALIZE_TYPE_NETWORK, 70017, target, 0);
    HashingReader<VectorReader> hr(r);
    unsigned char buf[64];
    size_t read = 0;
    while (!in.Empty()) {
        const size_t n = in.Byte() % 64;
        try {
            // Odd counts skip and even counts read. Skipped bytes are added to `read` as well, so
            // a skip that moves by the wrong amount shows in the next comparison.
            if (n & 1) {
                hr.ignore(n);
            } else {
                hr.read(buf, n);
                Check(n == 0 || std::memcmp(buf, target.data() + read, n) == 0);
            }
            read += n;
        } catch (const std::ios_base::failure&) {
            // A failure is allowed only when too few bytes are left. It also ends the loop, so
            // nothing depends on the reader's position afterwards.
            Check(read + n > target.size());
            break;
        }
    }
    Check(r.size() <= target.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Input in(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            DataStreamOps(in);
            break;
        case 1:
            BufferedFileOps(in);
            break;
        case 2:
            VectorOps(in);
            break;
    }
    return 0;
}
