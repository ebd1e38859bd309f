// The directories of a wallet kill test: a node and a wallet the child makes
// once per test ("pristine"), and a fresh copy of both for each run of the
// child that may be killed ("work").
#ifndef TARNVALE_TEST_CWALLET_KILL_FIXTURE_H
#define TARNVALE_TEST_CWALLET_KILL_FIXTURE_H

#include <cwallet/chain_wallet.h>
#include <util/scratch_dir.h>
#include <wallet/kill_child.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace cwallettest {

class NodeWalletKills : public testing::TestWithParam<DatabaseFormatKind> {
protected:
    explicit NodeWalletKills(std::string child) : m_child(std::move(child)) {}

    killchild::ChildRun RunChild(const std::vector<std::string>& args) const {
        return killchild::RunChildToEnd(m_child, args);
    }

    std::string Format() const { return FormatText(GetParam()); }
    static std::string PathText(const fs::path& path) { return fs::PathToString(path); }
    fs::path Pristine(const std::string& name) const { return m_dir.Path() / "pristine" / name; }
    fs::path Work(const std::string& name) const { return m_dir.Path() / "work" / name; }

    // The work copy, as the pristine pair left it.
    void CopyPristineToWork() const {
        killchild::CopyDir(Pristine("node"), Work("node"));
        killchild::CopyDir(Pristine("wallet"), Work("wallet"));
    }

private:
    const std::string m_child;
    ScratchDir m_dir;
};

}  // namespace cwallettest

#endif  // TARNVALE_TEST_CWALLET_KILL_FIXTURE_H
