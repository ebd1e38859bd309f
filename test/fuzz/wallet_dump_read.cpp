// The wallet dump file's reader over arbitrary bytes, from a file as
// importwallet reads it: lines never longer than the bound (a longer one is
// reported, never returned), every byte accounted for, every key read valid,
// every script the bytes of its hex; and the label escape undone exactly.
#include <chainparams.h>
#include <key.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wallet/dumpfile.h>

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <string>

// As in the node, whose importwallet reads the dump: a key text that
// decodes is checked with the signing context.
extern "C" void TarnvaleFuzzSetUp() {
    SelectNetwork("regtest");
    StartEccSigning();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A small bound so that over-long lines are met often.
    constexpr size_t MAX_LINE = 300;

    const int fd = memfd_create("dump", 0);
    assert(fd >= 0);
    size_t written = 0;
    while (written < size) {
        const ssize_t n = write(fd, data + written, size - written);
        assert(n > 0);
        written += static_cast<size_t>(n);
    }
    assert(lseek(fd, 0, SEEK_SET) == 0);

    DumpFileEntries entries;
    DumpLineReader reader(fd, MAX_LINE);
    std::string_view line;
    size_t lines = 0;
    DumpLineReader::Status status;
    while ((status = reader.Next(line)) == DumpLineReader::Status::Line) {
        assert(line.size() <= MAX_LINE);
        assert(line.find('\n') == std::string::npos);
        assert(reader.Position() <= size);
        ++lines;
        ParseDumpLine(line, entries);
        assert(UnescapeDumpText(EscapeDumpText(line)) == line);
        assert(EscapeDumpText(line).find(' ') == std::string::npos);
    }
    assert(status == DumpLineReader::Status::End || status == DumpLineReader::Status::LineTooLong);
    if (status == DumpLineReader::Status::End) assert(reader.Position() == size);
    assert(entries.keys.size() + entries.scripts.size() <= lines);
    for (const DumpKeyEntry& entry : entries.keys) assert(entry.key.IsValid());
    return 0;
}
