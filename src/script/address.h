// Where an output goes: a transparent output script or an extension-block
// stealth address (which has no output script). One value type for the
// wallet's ownership and solvability checks, descriptor expansion and the
// places that show a target to the user.
//
// Thread safety: a plain value; no shared state.
// Errors: conversions never fail; a script without a destination converts
// to false and shows as hex. The accessors require the matching alternative
// and stop the program on an assertion otherwise.
#ifndef TARNVALE_SCRIPT_ADDRESS_H
#define TARNVALE_SCRIPT_ADDRESS_H

#include <mw/models/wallet/StealthAddress.h>
#include <script/script.h>
#include <script/standard.h>

#include <boost/variant.hpp>
#include <string>
#include <typeinfo>

class ScriptOrStealth {
public:
    // The empty script.
    ScriptOrStealth() = default;
    ScriptOrStealth(CScript script) : m_script(std::move(script)) {}
    ScriptOrStealth(StealthAddress address) : m_script(std::move(address)) {}

    // A stealth address stays one; every other destination becomes the
    // script that pays it (CNoDestination: the empty script).
    static ScriptOrStealth FromDestination(const CTxDestination& dest);

    bool IsStealthAddress() const { return m_script.type() == typeid(StealthAddress); }
    // An output script without bytes (a stealth address is never empty).
    bool IsEmpty() const { return !IsStealthAddress() && AsScript().empty(); }

    // Require the matching alternative (assertion).
    const StealthAddress& AsStealthAddress() const;
    const CScript& AsScript() const;

    // The held stealth address, or the single destination of the held
    // script. False, `dest` unchanged, for a script without one.
    bool ToDestination(CTxDestination& dest) const;

    friend bool operator==(const ScriptOrStealth& a, const ScriptOrStealth& b) {
        return a.m_script == b.m_script;
    }
    friend bool operator!=(const ScriptOrStealth& a, const ScriptOrStealth& b) { return !(a == b); }
    // Scripts before stealth addresses, then by value.
    friend bool operator<(const ScriptOrStealth& a, const ScriptOrStealth& b) {
        return a.m_script < b.m_script;
    }

private:
    boost::variant<CScript, StealthAddress> m_script;
};

// The address text of the target's destination for the current chain, or
// the lower-case hex of the held script when it has none (the empty script
// gives ""). Defined with the address texts (key_io's layer): link
// tarnvale_common to use it.
std::string ScriptOrStealthToText(const ScriptOrStealth& target);

#endif  // TARNVALE_SCRIPT_ADDRESS_H
