// Texts shown to users in two languages, and the translation hook.
//
// Thread safety: the hook is set before any thread starts and only read
// afterwards; every function here is re-entrant.
#ifndef TARNVALE_UTIL_TRANSLATION_H
#define TARNVALE_UTIL_TRANSLATION_H

#include <tinyformat.h>

#include <functional>
#include <string>
#include <vector>

// A user-visible text: the English original goes to the log, the
// translation to the user. Both are always set; equal when untranslated.
struct bilingual_str {
    std::string m_original;
    std::string m_translated;

    bool empty() const { return m_original.empty(); }
    bool operator==(const bilingual_str&) const = default;
};

// The translator, taking a NUL-terminated English text. Each program's
// front end defines it (an empty function leaves texts untranslated); the
// GUI installs its translator here before main() runs.
extern const std::function<std::string(const char*)> g_translation_function;

// The text with its translation through g_translation_function when one is
// installed, else the text itself as both parts.
bilingual_str Translate(const char* text);

// The customary short name for Translate in message texts.
inline bilingual_str _(const char* text) { return Translate(text); }

// A user-visible message: the format translated, and both forms filled
// with the same arguments.
// Throws: tinyformat::format_error when the format does not fit them.
template <typename... Args>
bilingual_str TranslateAndFormat(const char* format, const Args&... args) {
    const bilingual_str f = Translate(format);
    return bilingual_str{StringFormat(f.m_original, args...),
                         StringFormat(f.m_translated, args...)};
}

// Both parts of b appended to the matching parts of a.
bilingual_str ConcatBilingual(bilingual_str a, const bilingual_str& b);

// Both parts joined separately, separator between neighbours; empty parts
// for an empty list.
bilingual_str JoinStrings(const std::vector<bilingual_str>& list, const bilingual_str& separator);

#endif  // TARNVALE_UTIL_TRANSLATION_H
