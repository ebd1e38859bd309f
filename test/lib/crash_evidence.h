// What a test reports of a child program that ended in a way it did not
// expect (by a crash, or an exit before it answered): the child's standard
// error, where a crash report (crash_report.h) writes the frames; those
// frames of the child's own binary resolved to functions and lines by
// addr2line, when it is installed; and the core dump, moved out of the
// child's working directory, which the test is about to remove, into the
// test's own working directory, with the command that opens it.
//
// Errors: nothing throws; what cannot be read or moved is said in the text.
#ifndef TARNVALE_TEST_LIB_CRASH_EVIDENCE_H
#define TARNVALE_TEST_LIB_CRASH_EVIDENCE_H

#include <lib/child_process.h>
#include <lib/file_bytes.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace testlib {

namespace crash_evidence_detail {

inline std::string ReadText(const std::filesystem::path& path) {
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// The offsets of the frames in `program`, as backtrace_symbols_fd writes
// them: "<program>(+0x<hex>)[<address>]".
inline std::vector<std::string> OffsetsIn(const std::string& report, const std::string& program) {
    std::vector<std::string> offsets;
    std::istringstream lines(report);
    const std::string prefix = program + "(+0x";
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        const size_t end = line.find(')', prefix.size());
        if (end != std::string::npos)
            offsets.push_back(line.substr(prefix.size() - 2, end - prefix.size() + 2));
    }
    return offsets;
}

inline std::string Resolve(const std::string& program, const std::vector<std::string>& offsets) {
    const char* tool = "/usr/bin/addr2line";
    if (access(tool, X_OK) != 0) return "(no addr2line to resolve them)\n";
    // Without the test's preloads: a fault injector's wrappers, a
    // sanitizer's runtime (whose leak report would land in the test's
    // output). Each frame on a line, demangled, with what was inlined there.
    std::vector<std::string> argv{"/usr/bin/env", "-u", "LD_PRELOAD", tool, "-Cfip", "-e", program};
    argv.insert(argv.end(), offsets.begin(), offsets.end());
    try {
        ChildProcess resolver(argv, {"/dev/null", "", false});
        const std::string text = resolver.Output();
        resolver.Wait();
        return text;
    } catch (const std::exception& e) {
        return std::string("(addr2line did not run: ") + e.what() + ")\n";
    }
}

// Moves the core file the child left in `dir` (named "core", or "core." and
// more under core_uses_pid) to the test's working directory.
inline std::string KeepCore(const std::string& program, pid_t pid,
                            const std::filesystem::path& dir) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if ((name != "core" && name.rfind("core.", 0) != 0) || !entry.is_regular_file(ec)) continue;
        const std::filesystem::path kept = std::filesystem::current_path(ec) /
                                           (std::filesystem::path(program).filename().string() +
                                            "." + std::to_string(pid) + ".core");
        std::filesystem::rename(entry.path(), kept, ec);
        if (ec) {
            ec.clear();
            std::filesystem::copy_file(entry.path(), kept,
                                       std::filesystem::copy_options::overwrite_existing, ec);
        }
        if (ec) return "core file " + entry.path().string() + " not kept: " + ec.message() + "\n";
        return "core kept: " + kept.string() + " (gdb " + program + " " + kept.string() + ")\n";
    }
    const std::string pattern = ReadText("/proc/sys/kernel/core_pattern");
    return "no core file in " + dir.string() +
           " (core pattern: " + (pattern.empty() ? std::string("unknown\n") : pattern);
}

}  // namespace crash_evidence_detail

// `program`: the child's binary, as the crash report names it (the path it
// was started by); `pid`: the child's; `stderr_path` and `working_dir`: the
// child's ChildSetup.
inline std::string CrashEvidence(const std::string& program, pid_t pid,
                                 const std::filesystem::path& stderr_path,
                                 const std::filesystem::path& working_dir) {
    using namespace crash_evidence_detail;
    const std::string report = ReadText(stderr_path);
    std::string text = "standard error of " + program + " (pid " + std::to_string(pid) + "):\n" +
                       (report.empty() ? std::string("(empty)\n") : report);
    if (!report.empty() && report.back() != '\n') text += '\n';
    const std::vector<std::string> offsets = OffsetsIn(report, program);
    if (!offsets.empty()) text += "its frames in " + program + ":\n" + Resolve(program, offsets);
    return text + KeepCore(program, pid, working_dir);
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_CRASH_EVIDENCE_H
