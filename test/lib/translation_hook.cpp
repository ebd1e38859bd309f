// Every program defines the translation hook; test and fuzz binaries share
// this one, which translates two words so that tests can tell the
// translated text of a bilingual_str from the original.
#include <util/translation.h>

#include <cstring>

const std::function<std::string(const char*)> g_translation_function = [](const char* text) {
    if (std::strcmp(text, "Error") == 0) return std::string("Fehler");
    if (std::strcmp(text, "Warning") == 0) return std::string("Warnung");
    return std::string(text);
};
