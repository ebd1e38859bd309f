// The move-in helpers give the trees and texts of push_back, pushKV and
// UniValue's integer constructor, and leave the moved subtree whole.
#include <gtest/gtest.h>
#include <univalue.h>
#include <util/univalue_build.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

UniValue Nested(const std::string& tag) {
    UniValue inner(UniValue::VOBJ);
    inner.pushKV("tag", tag);
    UniValue list(UniValue::VARR);
    list.push_back(1);
    list.push_back("two");
    inner.pushKV("list", list);
    return inner;
}

}  // namespace

TEST(UniValueBuild, MovedMembersMatchCopiedOnes) {
    UniValue copied(UniValue::VOBJ);
    UniValue moved(UniValue::VOBJ);
    copied.pushKV("a", Nested("x"));
    PushKVMoved(moved, "a", Nested("x"));
    copied.pushKV("b", "text");
    PushKVMoved(moved, "b", "text");
    // An existing key keeps its place and takes the new value.
    copied.pushKV("a", Nested("y"));
    PushKVMoved(moved, "a", Nested("y"));
    EXPECT_EQ(moved.write(), copied.write());
    EXPECT_EQ(moved.write(), R"({"a":{"tag":"y","list":[1,"two"]},"b":"text"})");

    UniValue copied_array(UniValue::VARR);
    UniValue moved_array(UniValue::VARR);
    for (const char* tag : {"p", "q"}) {
        copied_array.push_back(Nested(tag));
        PushBackMoved(moved_array, Nested(tag));
    }
    EXPECT_EQ(moved_array.write(), copied_array.write());
}

TEST(UniValueBuild, WrongTargetTypesAreLeftAlone) {
    for (UniValue::VType type : {UniValue::VNULL, UniValue::VSTR, UniValue::VNUM}) {
        UniValue target(type);
        const std::string before = target.write();
        PushKVMoved(target, "k", Nested("x"));
        PushBackMoved(target, Nested("x"));
        EXPECT_EQ(target.write(), before);
    }
    // An array takes no keys and an object no bare members.
    UniValue array(UniValue::VARR);
    PushKVMoved(array, "k", 1);
    EXPECT_EQ(array.write(), "[]");
    UniValue object(UniValue::VOBJ);
    PushBackMoved(object, 1);
    EXPECT_EQ(object.write(), "{}");
    // The shared null value is never written through.
    EXPECT_TRUE(NullUniValue.isNull());
}

TEST(UniValueBuild, IntegersHaveTheConstructorsText) {
    for (int64_t value :
         {int64_t{0}, int64_t{-1}, int64_t{4294967295}, std::numeric_limits<int64_t>::max(),
          std::numeric_limits<int64_t>::min()}) {
        SCOPED_TRACE(value);
        const UniValue fast = IntegerToJson(value);
        const UniValue slow(value);
        EXPECT_TRUE(fast.isNum());
        EXPECT_EQ(fast.getValStr(), slow.getValStr());
        EXPECT_EQ(fast.get_int64(), value);
    }
}
