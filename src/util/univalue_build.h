// Building large UniValue trees without copying them level by level.
//
// The UniValue release we link takes every value by const reference:
// push_back and pushKV copy the whole subtree they are given, so a tree
// built bottom-up (an output object into the output array, the array into
// the transaction object) is copied once per level, and its integers go
// through a string stream. These helpers append a null member and move the
// value into that slot, and make integer numbers from their decimal text.
// They produce exactly the trees and texts push_back, pushKV and UniValue's
// integer constructors do.
//
// Errors: appending to a value of the wrong type does nothing, as push_back
// and pushKV do.
//
// Thread safety: as UniValue itself: one thread per tree at a time.
#ifndef TARNVALE_UTIL_UNIVALUE_BUILD_H
#define TARNVALE_UTIL_UNIVALUE_BUILD_H

#include <univalue.h>

#include <cstdint>
#include <string>
#include <utility>

// Appends `value` to an array, moving it in.
inline void PushBackMoved(UniValue& array, UniValue&& value) {
    if (!array.push_back(NullUniValue)) return;
    // The member lives in `array`, which is not const: writing it through
    // the const accessor's reference is defined.
    const_cast<UniValue&>(array[array.size() - 1]) = std::move(value);
}

// pushKV(key, value), moving the value in: a new key is appended, an
// existing one has its value replaced.
inline void PushKVMoved(UniValue& object, const std::string& key, UniValue&& value) {
    const size_t before = object.size();
    if (!object.pushKV(key, NullUniValue)) return;
    const UniValue& slot = object.size() > before ? object[object.size() - 1] : object[key];
    const_cast<UniValue&>(slot) = std::move(value);
}

// The JSON number UniValue(value) makes, without a string stream.
inline UniValue IntegerToJson(int64_t value) {
    return UniValue(UniValue::VNUM, std::to_string(value));
}

#endif  // TARNVALE_UTIL_UNIVALUE_BUILD_H
