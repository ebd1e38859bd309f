/*
 * Narrows a view of call-like text from the front: callers strip a prefix or a call wrapper, then
 * take one argument at a time and deal with the separator that is left at the head.
 */
#include <util/spanparsing.h>

#include <algorithm>

namespace TextSpan {

bool ConsumePrefix(const std::string& word, CharSpan& sp) {
    if (sp.size() < word.size() || !std::equal(word.begin(), word.end(), sp.begin())) return false;
    sp = sp.subspan(word.size());
    return true;
}

bool ConsumeCall(const std::string& name, CharSpan& sp) {
    // The + 2 counts both parentheses, so "pk()" is the shortest match for "pk" and leaves an
    // empty span.
    if (sp.size() < name.size() + 2 || sp[name.size()] != '(' || sp.back() != ')') return false;
    if (!std::equal(name.begin(), name.end(), sp.begin())) return false;
    sp = sp.subspan(name.size() + 1, sp.size() - name.size() - 2);
    return true;
}

CharSpan TakeExpression(CharSpan& sp) {
    int depth = 0;
    size_t i = 0;
    for (; i < sp.size(); ++i) {
        const char c = sp[i];
        if (c == '(') {
            ++depth;
        } else if (c == ')' && depth > 0) {
            --depth;
        } else if (depth == 0 && (c == ')' || c == ',')) {
            break;
        }
    }
    // The stopping character stays in sp: "a(b,c),d" returns "a(b,c)" and leaves ",d".
    const CharSpan expression = sp.first(i);
    sp = sp.subspan(i);
    return expression;
}

std::vector<CharSpan> SplitOn(CharSpan sp, char separator) {
    std::vector<CharSpan> pieces;
    size_t start = 0;
    for (size_t i = 0; i < sp.size(); ++i) {
        if (sp[i] == separator) {
            pieces.push_back(sp.subspan(start, i - start));
            start = i + 1;
        }
    }
    pieces.push_back(sp.subspan(start));
    return pieces;
}

}  // namespace TextSpan
