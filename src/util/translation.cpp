#include <util/translation.h>

bilingual_str Translate(const char* text) {
    if (g_translation_function) return bilingual_str{text, g_translation_function(text)};
    return bilingual_str{text, text};
}

bilingual_str ConcatBilingual(bilingual_str a, const bilingual_str& b) {
    a.m_original += b.m_original;
    a.m_translated += b.m_translated;
    return a;
}

bilingual_str JoinStrings(const std::vector<bilingual_str>& list, const bilingual_str& separator) {
    bilingual_str out;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out = ConcatBilingual(std::move(out), separator);
        out = ConcatBilingual(std::move(out), list[i]);
    }
    return out;
}
