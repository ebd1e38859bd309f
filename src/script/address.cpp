/*
 * Converts destinations to script-or-stealth values and back; the two accessors assert the held
 * type before boost::get, and ToDestination picks its accessor by that type.
 */
#include <script/address.h>

#include <cassert>
#include <typeinfo>

ScriptOrStealth ScriptOrStealth::FromDestination(const CTxDestination& dest) {
    // Taken first, so that DestinationToOutputScript is never handed a stealth address.
    if (const auto* stealth = std::get_if<StealthAddress>(&dest)) return ScriptOrStealth(*stealth);
    return ScriptOrStealth(DestinationToOutputScript(dest));
}

const StealthAddress& ScriptOrStealth::AsStealthAddress() const {
    assert(m_script.type() == typeid(StealthAddress));
    return boost::get<StealthAddress>(m_script);
}

const CScript& ScriptOrStealth::AsScript() const {
    assert(m_script.type() == typeid(CScript));
    return boost::get<CScript>(m_script);
}

bool ScriptOrStealth::ToDestination(CTxDestination& dest) const {
    if (IsStealthAddress()) {
        dest = AsStealthAddress();
        return true;
    }
    return OutputScriptToDestination(AsScript(), dest);
}
