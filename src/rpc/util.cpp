/*
 * Holds the shared tools behind RPC commands: a self-describing command definition that renders
 * its own help and guards its own call, checks that turn JSON parameters into typed values, and
 * builders for JSON replies and error objects. A definition is checked when it is constructed; at
 * call time HandleRequest either throws the rendered help or runs the command's function. Help is
 * gathered as rows of a left and a right text, and the column width is settled once the rows are
 * in, so rendering comes last. The parameter helpers report bad input by throwing an RPC error
 * object, so a command can use what they return without testing it again. Apart from constants and
 * one cached URL text there is no shared state.
 */
#include <chainparamsbase.h>
#include <key_io.h>
#include <protocol.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <set>

const std::string EPOCH_TIME_PHRASE = "UNIX epoch time";
const std::string HELP_EXAMPLE_ADDRESSES[2] = {
    "tarnv1qspdqgfgggsp2yt8rep4a2fwea2fh6fewcsg2ft",
    "tarnv1qkjh4latcavwlwu65c2dxct3dn7l6rt3udd6n9s",
};
const std::string UNIT_TICKER = "TARNV";
const std::string UNIT_ATOM = "dlm";

// --- RPCArg ---

RPCArg::RPCArg(std::string name, Type type, Fallback fallback, std::string description,
               std::string oneline_description, std::vector<std::string> type_str, bool hidden)
    : m_names(std::move(name)),
      m_type(type),
      m_hidden(hidden),
      m_fallback(std::move(fallback)),
      m_description(std::move(description)),
      m_oneline_description(std::move(oneline_description)),
      m_type_str(std::move(type_str)) {
    // ARR and OBJ are described through their members, so they are refused here and must use the
    // constructor that takes a member list. A breach is a mistake in the command's definition, not
    // in a caller's request.
    InternalCheck(type != Type::ARR && type != Type::OBJ);
}

RPCArg::RPCArg(std::string name, Type type, Fallback fallback, std::string description,
               std::vector<RPCArg> inner, std::string oneline_description,
               std::vector<std::string> type_str)
    : m_names(std::move(name)),
      m_type(type),
      m_hidden(false),
      m_inner(std::move(inner)),
      m_fallback(std::move(fallback)),
      m_description(std::move(description)),
      m_oneline_description(std::move(oneline_description)),
      m_type_str(std::move(type_str)) {
    // The counterpart of the check above: a member list given with a scalar type would be dropped
    // from the help, so it is refused when the definition is built.
    InternalCheck(type == Type::ARR || type == Type::OBJ);
}

// m_fallback holds either a Presence or a default value's text. A default text by itself makes the
// argument optional, hence the final true; among the Presence values, REQUIRED alone gives false.
bool RPCArg::MayBeOmitted() const {
    if (const Presence* presence = std::get_if<Presence>(&m_fallback)) {
        return *presence != Presence::REQUIRED;
    }
    return true;
}

// For "a|b" this gives "a". Without a '|', find returns npos and substr takes the whole name.
std::string RPCArg::PrimaryName() const { return m_names.substr(0, m_names.find('|')); }

// For places that can show just one name, such as object members in the help. A name with
// alternatives fails the check instead of printing the '|'.
std::string RPCArg::GetName() const {
    InternalCheck(std::string::npos == m_names.find("|"));
    return m_names;
}

namespace {

// The switch has no default, so a compiler that warns about unhandled enum values can point out a
// newly added type; the empty string after it is for a value outside the enum.
const char* ArgTypeWord(RPCArg::Type type) {
    switch (type) {
        case RPCArg::Type::OBJ:
        case RPCArg::Type::OBJ_FREE_KEYS:
            return "json object";
        case RPCArg::Type::ARR:
            return "json array";
        case RPCArg::Type::TEXT:
        case RPCArg::Type::HEX_TEXT:
            return "string";
        case RPCArg::Type::NUMBER:
            return "numeric";
        case RPCArg::Type::BOOLEAN:
            return "boolean";
        case RPCArg::Type::COIN_AMOUNT:
            return "numeric or string";
        case RPCArg::Type::INDEX_RANGE:
            return "numeric or array";
    }
    return "";
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

// Renders the argument as a value, without its key. The one-line description replaces the
// rendering in one-line mode and is ignored otherwise. An array closes with an ellipsis: one TEXT
// element named "txid" first gives "txid" and a comma, then ["txid",...].
std::string RPCArg::ToString(bool oneline) const {
    if (oneline && !m_oneline_description.empty()) return m_oneline_description;
    switch (m_type) {
        case Type::TEXT:
        case Type::HEX_TEXT:
            return Quoted(PrimaryName());
        case Type::NUMBER:
        case Type::COIN_AMOUNT:
        case Type::INDEX_RANGE:
        case Type::BOOLEAN:
            return PrimaryName();
        case Type::OBJ:
        case Type::OBJ_FREE_KEYS: {
            std::string res = JoinStrings(
                m_inner, ",", [&](const RPCArg& member) { return member.ToStringObj(oneline); });
            return "{" + res + (m_type == Type::OBJ ? "}" : ",...}");
        }
        case Type::ARR: {
            std::string res;
            for (const RPCArg& element : m_inner) res += element.ToString(oneline) + ",";
            return "[" + res + "...]";
        }
    }
    InternalCheck(false);
    return "";
}

// Renders the argument as a member of an object: the key, then a placeholder for its value. In
// one-line mode a number "n_out" becomes "n_out":n, otherwise there is a space after the colon.
std::string RPCArg::ToStringObj(bool oneline) const {
    std::string res = Quoted(PrimaryName()) + (oneline ? ":" : ": ");
    switch (m_type) {
        case Type::TEXT:
            return res + "\"str\"";
        case Type::HEX_TEXT:
            return res + "\"hex\"";
        case Type::NUMBER:
            return res + "n";
        case Type::INDEX_RANGE:
            return res + "n or [n,n]";
        case Type::COIN_AMOUNT:
            return res + "amount";
        case Type::BOOLEAN:
            return res + "bool";
        case Type::ARR: {
            res += "[";
            for (const RPCArg& element : m_inner) res += element.ToString(oneline) + ",";
            return res + "...]";
        }
        // An object directly inside an object has no short form and ends in the failing check. An
        // argument containing one therefore needs a one-line description, on itself or on an
        // enclosing value rendered through ToString, or building the command's usage line throws.
        case Type::OBJ:
        case Type::OBJ_FREE_KEYS:
            break;
    }
    InternalCheck(false);
    return "";
}

std::string RPCArg::TypeAndOptionalityText() const {
    std::string ret = "(";
    // m_type_str overrides the generated words: element 1 is the type word used here, element 0
    // the value placeholder used by AddEntry. When it isn't empty it must hold both, since at()
    // throws on a missing element.
    ret += m_type_str.empty() ? std::string(ArgTypeWord(m_type)) : m_type_str.at(1);
    // A numeric argument with default text 6 gives "(numeric, optional, default=6)", followed by
    // the description.
    if (const std::string* default_text = std::get_if<std::string>(&m_fallback)) {
        ret += ", optional, default=" + *default_text;
    } else {
        switch (std::get<Presence>(m_fallback)) {
            case Presence::REQUIRED:
                ret += ", required";
                break;
            case Presence::OPTIONAL_NAMED:
                ret += ", optional";
                break;
            // Adds no word of its own, so the description has to tell the reader when the argument
            // may be left out.
            case Presence::OPTIONAL_IMPLIED:
                break;
        }
    }
    ret += ")";
    if (!m_description.empty()) ret += " " + m_description;
    return ret;
}

// --- RPCResult ---

namespace {

bool IsCompositeResult(RPCResult::Type type) {
    // OBJECT, ARRAY, OBJECT_DYNAMIC and ARRAY_FIXED are 0 or 1 once bit 3 is
    // cleared.
    const int value = static_cast<int>(type) & ~8;
    // This rests on the numeric values of the enum. Renumbering it, or adding a simple type valued
    // 0, 1, 8 or 9, would change which results are required to have inner entries.
    return value == 0 || value == 1;
}

}  // namespace

RPCResult::RPCResult(Type type, std::string key_name, std::string description,
                     std::vector<RPCResult> inner)
    : RPCResult(type, std::move(key_name), false, std::move(description), std::move(inner)) {}

RPCResult::RPCResult(Type type, std::string key_name, bool optional, std::string description,
                     std::vector<RPCResult> inner)
    : m_type(type),
      m_key_name(std::move(key_name)),
      m_inner(inner),
      m_optional(optional),
      m_description(std::move(description)) {
    const bool inner_needed = IsCompositeResult(type);
    // The two sides must differ: a composite type needs at least one inner entry and a simple type
    // must have none. The check reads the parameter `inner` after the members are set, which is
    // why m_inner is copied from it; moving it would leave the check looking at a vector already
    // emptied.
    InternalCheck(inner_needed != inner.empty());
}

RPCResult::RPCResult(std::string cond, Type type, std::string key_name, std::string description,
                     std::vector<RPCResult> inner)
    : m_type(type),
      m_key_name(std::move(key_name)),
      m_inner(inner),
      m_optional(false),
      m_description(std::move(description)),
      m_cond(std::move(cond)) {
    // An empty condition is how RenderResultsHelp recognises a result that applies
    // unconditionally, so a conditional result may not have one.
    InternalCheck(!m_cond.empty());
    const bool inner_needed = IsCompositeResult(type);
    InternalCheck(inner_needed != inner.empty());
}

// Appends this result and, recursively, its inner entries as help rows, two more spaces deep per
// level. Within a list each entry ends in a comma, which composite later takes off the last one; a
// key is printed just inside an object. An OBJECT with one NUMBER "height" gives the left texts {,
// then "height" : n indented by two, then }.
void RPCResult::ToSections(HelpSections& sections, Nesting nesting, int indent) const {
    const std::string pad(indent, ' ');
    const std::string pad_next(indent + 2, ' ');
    const std::string separator = nesting == Nesting::TOP ? "" : ",";
    const std::string key = nesting == Nesting::IN_OBJECT ? Quoted(m_key_name) + " : " : "";
    auto describe = [&](const std::string& type_word) {
        return "(" + type_word + (m_optional ? ", optional" : "") + ")" +
               (m_description.empty() ? "" : " " + m_description);
    };
    auto simple = [&](const std::string& placeholder, const std::string& type_word) {
        sections.PushSection({pad + key + placeholder + separator, describe(type_word)});
    };
    auto composite = [&](const char* open, const char* close, const char* type_word,
                         Nesting inner_nesting, Type open_ended) {
        sections.PushSection({pad + key + open, describe(type_word)});
        // Besides catching a bad definition, this protects the code below: with no inner entry,
        // back() would be undefined and the row losing its last character would be the opening
        // bracket.
        InternalCheck(!m_inner.empty());
        for (const RPCResult& inner : m_inner)
            inner.ToSections(sections, inner_nesting, indent + 2);
        // An open-ended type gets a closing ellipsis row, unless its last entry is already an
        // ELIDED one. In the other branch the last row pushed is a simple entry, an ellipsis or a
        // nested closing bracket. Each of these ends in a comma, because inner entries are not
        // rendered with TOP nesting, so removing one character removes just that comma.
        if (m_type == open_ended && m_inner.back().m_type != Type::ELIDED) {
            sections.PushSection({pad_next + "...", ""});
        } else {
            // The last entry of a closed list carries no separator.
            sections.m_sections.back().m_left.pop_back();
        }
        sections.PushSection({pad + close + separator, ""});
    };
    switch (m_type) {
        // Prints the description bare, without a type word, since the row stands for entries that
        // are described elsewhere or left out.
        case Type::ELIDED:
            sections.PushSection({pad + "..." + separator, m_description});
            return;
        case Type::NOTHING:
            sections.PushSection({pad + "null" + separator, describe("json null")});
            return;
        case Type::TEXT:
            return simple("\"str\"", "string");
        case Type::NUMBER:
        case Type::AMOUNT_TEXT:
            return simple("n", "numeric");
        case Type::BOOLEAN:
            return simple("true|false", "boolean");
        case Type::HEX_TEXT:
            return simple("\"hex\"", "string");
        case Type::EPOCH_TIME:
            return simple("xxx", "numeric");
        case Type::ARRAY:
        case Type::ARRAY_FIXED:
            return composite("[", "]", "json array", Nesting::IN_ARRAY, Type::ARRAY);
        case Type::OBJECT:
        case Type::OBJECT_DYNAMIC:
            return composite("{", "}", "json object", Nesting::IN_OBJECT, Type::OBJECT_DYNAMIC);
    }
    InternalCheck(false);
}

std::string RenderResultsHelp(const RPCResultList& results) {
    std::string ret;
    for (const RPCResult& result : results.m_results) {
        ret += result.m_cond.empty() ? "\nResult:\n" : "\nResult (" + result.m_cond + "):\n";
        // Fresh sections for each result, so a wide row in one result doesn't push out the right
        // column of the others.
        HelpSections sections;
        result.ToSections(sections, RPCResult::Nesting::TOP, 0);
        ret += sections.ToString();
    }
    return ret;
}

// Without examples the heading is left out too.
std::string RPCExampleText::SectionText() const {
    return m_examples.empty() ? "" : "\nExamples:\n" + m_examples;
}

std::string CliHelpExample(const std::string& method, const std::string& args) {
    return "> tarnvale-cli " + method + " " + args + "\n";
}

// `args` is pasted between the brackets of "params" as it stands, so the caller supplies valid
// JSON with its own quotes and commas. The URL is built on the first call and reused; it names the
// main network's port whichever network the node runs on.
std::string JsonRpcHelpExample(const std::string& method, const std::string& args) {
    // The node's local endpoint on the main network, as "-server" opens it.
    static const std::string url = StringFormat(
        "http://127.0.0.1:%u/", CreateBaseChainParams(ChainBaseParams::MAIN)->RpcPort());
    return "> curl --user myusername --data-binary '{\"jsonrpc\": \"1.0\", \"id\": \"curltest\", "
           "\"method\": \"" +
           method + "\", \"params\": [" + args + "]}' -H 'content-type: text/plain;' " + url + "\n";
}

std::string NoArgumentExamples(const std::string& method) {
    return CliHelpExample(method, "") + JsonRpcHelpExample(method, "");
}

// --- HelpSections ---

void HelpSections::PushSection(HelpSection section) {
    // The widest left text so far fixes where the right column starts. Rows must be added through
    // here, or ToString would cut a longer left text down to the column width.
    m_max_pad = std::max(m_max_pad, section.m_left.size());
    m_sections.push_back(std::move(section));
}

// Adds the rows for the inside of an argument. At the top level a scalar adds nothing and a
// container opens without a description, because HelpText has already pushed the numbered line
// with that text. Nested values carry their own description and a trailing comma.
void HelpSections::AddEntry(const RPCArg& arg, int indent, RPCResult::Nesting nesting) {
    using Nesting = RPCResult::Nesting;
    const std::string pad(indent, ' ');
    const std::string pad_next(indent + 2, ' ');
    const bool top = nesting == Nesting::TOP;
    // GetName is evaluated for an object member, whatever its type, so a member with alternatives
    // in its name makes the help fail here.
    const std::string key = nesting == Nesting::IN_OBJECT ? Quoted(arg.GetName()) + ": " : "";
    switch (arg.m_type) {
        case RPCArg::Type::TEXT:
        case RPCArg::Type::NUMBER:
        case RPCArg::Type::BOOLEAN:
        case RPCArg::Type::COIN_AMOUNT:
        case RPCArg::Type::HEX_TEXT:
        case RPCArg::Type::INDEX_RANGE: {
            if (top) return;  // the numbered argument line says it all
            std::string left;
            if (nesting == Nesting::IN_OBJECT) {
                // A custom placeholder replaces just the value; the key still has to be put in
                // front of it, whereas ToStringObj supplies both.
                left = arg.m_type_str.empty() ? arg.ToStringObj(false) : key + arg.m_type_str.at(0);
            } else {
                left = arg.ToString(false);
            }
            PushSection({pad + left + ",", arg.TypeAndOptionalityText()});
            return;
        }
        case RPCArg::Type::OBJ:
        case RPCArg::Type::OBJ_FREE_KEYS: {
            PushSection({pad + key + "{", top ? "" : arg.TypeAndOptionalityText()});
            for (const RPCArg& member : arg.m_inner)
                AddEntry(member, indent + 2, Nesting::IN_OBJECT);
            // The extra row shows that the caller may add further keys of its own choosing, beyond
            // the sample members.
            if (arg.m_type == RPCArg::Type::OBJ_FREE_KEYS) PushSection({pad_next + "...", ""});
            PushSection({pad + "}" + (top ? "" : ","), ""});
            return;
        }
        case RPCArg::Type::ARR: {
            PushSection({pad + key + "[", top ? "" : arg.TypeAndOptionalityText()});
            for (const RPCArg& element : arg.m_inner)
                AddEntry(element, indent + 2, Nesting::IN_ARRAY);
            PushSection({pad_next + "...", ""});
            PushSection({pad + "]" + (top ? "" : ","), ""});
            return;
        }
    }
}

std::string HelpSections::ToString() const {
    std::string ret;
    // At least four spaces separate the columns. With left texts of 5 and 9 characters the right
    // column starts after 13, so the shorter row gets eight spaces and the longer one four.
    const size_t pad = m_max_pad + 4;
    for (const HelpSection& s : m_sections) {
        // The padding counts characters from the start of the row, so a line break on the left
        // would put the right column out of place.
        InternalCheck(s.m_left.find('\n') == std::string::npos);
        // Rows without a right text, such as closing brackets, are written unpadded to avoid
        // trailing spaces.
        if (s.m_right.empty()) {
            ret += s.m_left + "\n";
            continue;
        }
        std::string left = s.m_left;
        left.resize(pad, ' ');
        ret += left;
        // Continuation lines of the right text start in the right column.
        size_t begin = 0;
        size_t line_end = s.m_right.find('\n');
        while (true) {
            // On the last line line_end is npos; the length is then huge and substr stops at the
            // end of the text.
            ret += s.m_right.substr(begin, line_end - begin);
            if (line_end == std::string::npos) break;
            ret += "\n" + std::string(pad, ' ');
            // Leading spaces of a continuation line are dropped, so the indentation of a
            // description in the source doesn't add to the column. If nothing but spaces follows
            // the line break, the row ends here.
            begin = s.m_right.find_first_not_of(' ', line_end + 1);
            if (begin == std::string::npos) break;
            line_end = s.m_right.find('\n', begin + 1);
        }
        ret += "\n";
    }
    return ret;
}

// --- RPCHelpMan ---

RPCHelpMan::RPCHelpMan(std::string name, std::string description, std::vector<RPCArg> args,
                       RPCResultList results, RPCExampleText examples)
    : RPCHelpMan(std::move(name), std::move(description), std::move(args), std::move(results),
                 std::move(examples), nullptr) {}

RPCHelpMan::RPCHelpMan(std::string name, std::string description, std::vector<RPCArg> args,
                       RPCResultList results, RPCExampleText examples, RPCMethodImpl fun)
    : m_name(std::move(name)),
      m_fun(std::move(fun)),
      m_description(std::move(description)),
      m_args(std::move(args)),
      m_results(std::move(results)),
      m_examples(std::move(examples)) {
    // All alternatives of all arguments share one set of names. Arguments "a|b" and "b" therefore
    // collide, as a named call using "b" would be ambiguous. The failure comes when the definition
    // is constructed, before any request is handled.
    std::set<std::string> named_args;
    for (const RPCArg& arg : m_args) {
        std::vector<std::string> names;
        boost::split(names, arg.m_names, boost::is_any_of("|"));
        for (const std::string& name : names) {
            InternalCheck(named_args.insert(name).second);
        }
    }
}

// Asking for help and passing a wrong number of arguments take the same path: the help text is
// thrown as a standard exception, and no part of the command has run by then. The argument types
// are not checked here; the command's function does that.
UniValue RPCHelpMan::HandleRequest(const JSONRPCRequest& request) const {
    if (request.fHelp || !AcceptsArgumentCount(request.params.size())) {
        throw std::runtime_error(HelpText());
    }
    // The definition passes itself along, so the function can consult its own description. A
    // definition made without a function serves for its help and names and must not get this far.
    return m_fun(*this, request);
}

// The names keep their "a|b" form, in argument order, which is the form the command table's
// argNames use.
std::vector<std::string> RPCHelpMan::GetArgNames() const {
    std::vector<std::string> names;
    names.reserve(m_args.size());
    for (const RPCArg& arg : m_args) names.push_back(arg.m_names);
    return names;
}

bool RPCHelpMan::AcceptsArgumentCount(size_t count) const {
    size_t required = 0;
    // Searches from the back for the last argument that can't be omitted; everything up to it must
    // be present by position, even optional ones. With required, optional, required, optional the
    // result is 3, so 3 or 4 arguments pass and 2 do not. Hidden arguments count towards the upper
    // limit.
    for (size_t i = m_args.size(); i > 0; --i) {
        if (!m_args[i - 1].MayBeOmitted()) {
            required = i;
            break;
        }
    }
    return required <= count && count <= m_args.size();
}

std::string RPCHelpMan::HelpText() const {
    std::string ret = m_name;
    bool was_optional = false;
    // Stops at the first hidden argument, so hidden ones belong at the end: a visible argument
    // after one would vanish from the help as well.
    for (size_t i = 0; i < m_args.size() && !m_args[i].m_hidden; ++i) {
        const bool optional = m_args[i].MayBeOmitted();
        ret += " ";
        // Parentheses open and close where optionality changes. A required "a" followed by
        // optional "b" and "c" gives name "a" ( "b" "c" ), and a required argument after an
        // optional one closes the group first.
        if (optional && !was_optional) ret += "( ";
        if (!optional && was_optional) ret += ") ";
        was_optional = optional;
        ret += m_args[i].ToString(/*oneline=*/true);
    }
    if (was_optional) ret += " )";
    ret += "\n";
    ret += m_description;

    // If the first argument is hidden, the loop would print nothing, so the heading is left out
    // too.
    if (!m_args.empty() && !m_args[0].m_hidden) {
        ret += "\nArguments:\n";
        HelpSections sections;
        for (size_t i = 0; i < m_args.size() && !m_args[i].m_hidden; ++i) {
            const RPCArg& arg = m_args[i];
            sections.PushSection(
                {std::to_string(i + 1) + ". " + arg.PrimaryName(), arg.TypeAndOptionalityText()});
            // The indent of 5 sets the rows of a nested argument in from its numbered line. Both
            // go into the same sections, so their descriptions line up.
            sections.AddEntry(arg, 5, RPCResult::Nesting::TOP);
        }
        ret += sections.ToString();
    }
    ret += RenderResultsHelp(m_results);
    ret += m_examples.SectionText();
    return ret;
}

// --- Parameter checks ---

void CheckRpcValueType(const UniValue& value, const ExpectedJsonType& expected) {
    if (!expected.any && value.type() != expected.type) {
        throw MakeRpcErrorObject(RPC_TYPE_ERROR,
                                 StringFormat("Expected type %s, got %s", uvTypeName(expected.type),
                                              uvTypeName(value.type())));
    }
}

void CheckRpcParamTypes(const UniValue& params, const std::vector<ExpectedJsonType>& expected,
                        bool allow_null) {
    // Compares just the positions present in both lists. Missing trailing parameters and surplus
    // ones pass without an error, so the number of arguments has to be checked elsewhere.
    for (size_t i = 0; i < expected.size() && i < params.size(); ++i) {
        const UniValue& value = params[i];
        // With allow_null a null stands for an omitted argument, and the command must then handle
        // the null itself.
        if (!(allow_null && value.isNull())) CheckRpcValueType(value, expected[i]);
    }
}

void CheckRpcObjectKeys(const UniValue& object,
                        const std::map<std::string, ExpectedJsonType>& expected, bool allow_null,
                        bool strict) {
    for (const auto& [key, type] : expected) {
        // find_value gives a null value for an absent key, so a missing key and an explicit null
        // are treated alike from here on. Without allow_null both are reported as missing, even
        // where any type is accepted.
        const UniValue& value = find_value(object, key);
        if (!allow_null && value.isNull()) {
            throw MakeRpcErrorObject(RPC_TYPE_ERROR, StringFormat("Missing %s", key));
        }
        if (!type.any && value.type() != type.type && !(allow_null && value.isNull())) {
            throw MakeRpcErrorObject(
                RPC_TYPE_ERROR, StringFormat("Expected type %s for %s, got %s",
                                             uvTypeName(type.type), key, uvTypeName(value.type())));
        }
    }
    // Unknown keys pass silently unless strict is set; strict turns a misspelt optional key into
    // an error instead of an ignored setting.
    if (!strict) return;
    for (const std::string& key : object.getKeys()) {
        if (expected.count(key) == 0) {
            throw MakeRpcErrorObject(RPC_TYPE_ERROR, StringFormat("Unexpected key %s", key));
        }
    }
}

CAmount ParseRpcAmount(const UniValue& value) {
    if (!value.isNum() && !value.isStr()) {
        throw MakeRpcErrorObject(RPC_TYPE_ERROR, "Amount is not a number or string");
    }
    int64_t amount = 0;
    // The number is read from its text with eight decimals and never goes through a double, so no
    // rounding slips in: 1.5 becomes 150000000. A string and a number with the same text give the
    // same amount.
    if (!ParseFixedPointText(value.getValStr(), 8, &amount)) {
        throw MakeRpcErrorObject(RPC_TYPE_ERROR, "Invalid amount");
    }
    // Text can be a well-formed number and still not be a permitted amount, so the range is a
    // separate test with its own message.
    if (!MoneyRange(amount)) throw MakeRpcErrorObject(RPC_TYPE_ERROR, "Amount out of range");
    return amount;
}

uint256 ParseHashParam(const UniValue& value, const std::string& name) {
    const std::string text = value.get_str();
    // The length is tested before the digits, so a shortened hash is reported by its length. The
    // 64 digits are the 32 bytes of a uint256; later code can rely on the full width.
    if (text.size() != 64) {
        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                 StringFormat("%s must be of length %d (not %d, for '%s')", name,
                                              64, text.size(), text));
    }
    if (!IsHexDigits(text)) {
        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                 name + " must be hexadecimal string (not '" + text + "')");
    }
    uint256 hash;
    hash.AssignHexString(text);
    return hash;
}

uint256 ParseHashObjectField(const UniValue& object, const std::string& key) {
    // An absent key arrives as null, which get_str refuses, so the caller sees a general JSON type
    // error and not the length message.
    return ParseHashParam(find_value(object, key), key);
}

std::vector<unsigned char> ParseHexParam(const UniValue& value, const std::string& name) {
    // Unlike ParseHashParam, a value that isn't a string is replaced by empty text here, so it
    // goes through the hex test below instead of failing in get_str.
    const std::string text = value.isStr() ? value.get_str() : "";
    if (!IsHexDigits(text)) {
        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                 name + " must be hexadecimal string (not '" + text + "')");
    }
    return HexToBytesFromString(text);
}

std::vector<unsigned char> ParseHexObjectField(const UniValue& object, const std::string& key) {
    return ParseHexParam(find_value(object, key), key);
}

// Both ends of the returned range are inclusive. A plain number n means 0 to n, and [b,e] is taken
// as given once it is ordered and not negative.
std::pair<int64_t, int64_t> ParseRpcRange(const UniValue& value) {
    int64_t begin = 0;
    int64_t end = 0;
    if (value.isNum()) {
        end = value.get_int64();
    } else if (value.isArray() && value.size() == 2 && value[0].isNum() && value[1].isNum()) {
        begin = value[0].get_int64();
        end = value[1].get_int64();
        if (begin > end) {
            throw MakeRpcErrorObject(
                RPC_INVALID_PARAMETER,
                "Range specified as [begin,end] must not have begin after end");
        }
        if (begin < 0) {
            throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                     "Range should be greater or equal than 0");
        }
    } else {
        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                 "Range must be specified as end or as [begin,end]");
    }
    // Keeps the end at or below 2147483647, so that a position fits an int, as EvaluateScanObject
    // needs for its cast. A negative plain number is refused here too; for a pair, the tests above
    // already exclude it.
    if (end < 0 || (end >> 31) != 0) {
        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "End of range is too high");
    }
    // Both ends being inclusive, this permits at most MAX_DESCRIPTOR_RANGE positions: from begin 5
    // the last permitted end is MAX_DESCRIPTOR_RANGE + 4. It must follow the test above, which
    // bounds end and so also begin, so the 64-bit sum can't come near overflowing.
    if (end >= begin + MAX_DESCRIPTOR_RANGE) {
        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Range is too large");
    }
    return {begin, end};
}

unsigned int ParseConfTarget(const UniValue& value, unsigned int max_target) {
    const int target = value.get_int();
    // The value is read as signed and tested for zero and below first; cast straight to unsigned,
    // -1 would become 4294967295.
    if (target <= 0 || static_cast<unsigned int>(target) > max_target) {
        throw MakeRpcErrorObject(
            RPC_INVALID_PARAMETER,
            StringFormat("Invalid conf_target, must be between %u and %u", 1, max_target));
    }
    return static_cast<unsigned int>(target);
}

CoinStatsHashKind ParseCoinStatsHashType(const UniValue& value, CoinStatsHashKind default_kind) {
    // Null means the argument was omitted and selects the caller's default. An unknown name is an
    // error and doesn't fall back to that default.
    if (value.isNull()) return default_kind;
    const std::string& name = value.get_str();
    if (name == "hash_serialized_2") return CoinStatsHashKind::SERIALIZED_HASH;
    if (name == "none") return CoinStatsHashKind::NO_HASH;
    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                             StringFormat("%d is not a valid hash_type", name));
}

// --- Keys and scripts ---

CPubKey PubKeyFromHex(const std::string& hex) {
    if (!IsHexDigits(hex)) {
        throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid public key: " + hex);
    }
    const CPubKey key(HexToBytesFromString(hex));
    // Hex digits alone don't make a key: the bytes must also decode to a point on the curve. Both
    // failures use the same message, quoting the input.
    if (!key.ParsesOnCurve()) {
        throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid public key: " + hex);
    }
    return key;
}

// Goes from the address to a key id and from there to the full key in the keystore. An address
// holds at most a hash of the key, so a valid address whose key the keystore lacks still fails,
// with a message of its own.
CPubKey PubKeyFromAddress(const FillableSigningProvider& keystore, const std::string& address) {
    const CTxDestination dest = AddressTextToDestination(address);
    if (!IsValidDestination(dest)) {
        throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid address: " + address);
    }
    // A stealth address has a spend key, but no key an RPC caller could
    // use in a script.
    const KeyId key_id = std::holds_alternative<StealthAddress>(dest)
                             ? KeyId()
                             : KeyIdForDestination(keystore, dest);
    // A null id covers both the stealth address above and a destination for which
    // KeyIdForDestination finds no single key.
    if (key_id.IsNull()) {
        throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                 StringFormat("%s does not refer to a key", address));
    }
    CPubKey key;
    if (!keystore.LookupPubKey(key_id, key)) {
        throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                 StringFormat("no full public key for address %s", address));
    }
    // The caller's address was fine at this point; a stored key that doesn't parse is the node's
    // own problem, hence the internal error code.
    if (!key.ParsesOnCurve()) {
        throw MakeRpcErrorObject(RPC_INTERNAL_ERROR, "Wallet contains an invalid public key");
    }
    return key;
}

CTxDestination BuildMultisigRedeemScript(int required, const std::vector<CPubKey>& pubkeys,
                                         OutputType type, FillableSigningProvider& keystore,
                                         CScript& script_out) {
    if (type == OutputType::MWEB) {
        throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                 "MWEB address type not supported for multi-sig");
    }
    // Must come before the size comparison below, where a negative count cast to size_t would turn
    // into a huge number and give a misleading message.
    if (required < 1) {
        throw MakeRpcErrorObject(
            RPC_INVALID_PARAMETER,
            "a multisignature address must require at least one key to redeem");
    }
    if (pubkeys.size() < static_cast<size_t>(required)) {
        throw MakeRpcErrorObject(
            RPC_INVALID_PARAMETER,
            StringFormat("not enough keys supplied (got %u keys, but need at least %d to redeem)",
                         pubkeys.size(), required));
    }
    if (pubkeys.size() > 16) {
        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                 "Number of keys involved in the multisignature address creation > "
                                 "16\nReduce the number");
    }
    script_out = MultisigOutputScript(required, pubkeys);
    // Spending through a script hash pushes the whole redeem script as one stack element, so its
    // size is limited separately from the number of keys. In the standard form sixteen compressed
    // keys take 16 * 34 + 3 = 547 bytes. script_out has already been overwritten when this throws.
    if (script_out.size() > MAX_PUSH_BYTES) {
        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                 StringFormat("redeemScript exceeds size limit: %d > %d",
                                              script_out.size(), MAX_PUSH_BYTES));
    }
    // Witness scripts call for compressed keys, so a single uncompressed one turns the whole
    // address into a legacy one. `type` is a local copy; the caller learns of the change from the
    // returned destination alone.
    for (const CPubKey& key : pubkeys) {
        if (!key.IsCompressed()) {
            type = OutputType::LEGACY;
            break;
        }
    }
    return DestinationForScriptAndType(keystore, script_out, type);
}

std::vector<ScriptOrStealth> EvaluateScanObject(const UniValue& scan_object,
                                                FlatSigningProvider& provider) {
    std::string text;
    // The default is inclusive at both ends, so a ranged descriptor given as a plain string is
    // expanded at 1001 positions.
    std::pair<int64_t, int64_t> range = {0, 1000};
    if (scan_object.isStr()) {
        text = scan_object.get_str();
    } else if (scan_object.isObject()) {
        const UniValue& desc = find_value(scan_object, "desc");
        if (desc.isNull()) {
            throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                     "Descriptor needs to be provided in scan object");
        }
        text = desc.get_str();
        const UniValue& range_value = find_value(scan_object, "range");
        if (!range_value.isNull()) range = ParseRpcRange(range_value);
    } else {
        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                 "Scan object needs to be either a string or an object");
    }

    std::string error;
    std::unique_ptr<Descriptor> descriptor = ParseDescriptorText(text, provider, error);
    // The parser's own text goes to the caller, as it can say what is wrong with the descriptor.
    if (!descriptor) throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, error);
    // A descriptor without a wildcard gives the same result at each position, so it is expanded
    // once. A range the caller sent along was still validated above, but is otherwise ignored.
    if (!descriptor->IsRanged()) range = {0, 0};

    std::vector<ScriptOrStealth> result;
    // The counter is 64 bits wide, so stepping past an end of 2147483647 doesn't overflow; the
    // value cast to int below stays within the range ParseRpcRange permits.
    for (int64_t position = range.first; position <= range.second; ++position) {
        std::vector<ScriptOrStealth> targets;
        // One position can yield several targets, which are appended in position order. `provider`
        // belongs to the caller, and whatever parsing and expansion add to it stays there, even if
        // a later position throws.
        if (!descriptor->ExpandAt(static_cast<int>(position), provider, targets, provider)) {
            throw MakeRpcErrorObject(
                RPC_INVALID_ADDRESS_OR_KEY,
                StringFormat("Cannot derive script without private keys: '%s'", text));
        }
        result.insert(result.end(), targets.begin(), targets.end());
    }
    return result;
}

// --- JSON builders ---

namespace {

// A visitor with one overload per kind of destination. std::visit needs a match for each
// alternative, so a new kind of address without an overload here fails to compile. No destination
// gives an empty object, not a null.
struct DestinationDescriber {
    UniValue operator()(const CNoDestination&) const { return UniValue(UniValue::VOBJ); }
    UniValue operator()(const PKHash&) const { return Flags(false, false, false); }
    UniValue operator()(const ScriptHash&) const { return Flags(true, false, false); }
    UniValue operator()(const WitnessV0ScriptHash& id) const {
        return Witness(true, 0, std::span<const unsigned char>(id.begin(), id.size()));
    }
    UniValue operator()(const WitnessV0KeyHash& id) const {
        return Witness(false, 0, std::span<const unsigned char>(id.begin(), id.size()));
    }
    // "isscript" is left out: for a witness version this code doesn't interpret, the program can't
    // be said to be a script hash or a key hash.
    UniValue operator()(const WitnessUnknown& id) const {
        UniValue obj(UniValue::VOBJ);
        obj.pushKV("iswitness", true);
        obj.pushKV("witness_version", static_cast<int>(id.version));
        obj.pushKV("witness_program", BytesToHex(id.Program()));
        obj.pushKV("ismweb", false);
        return obj;
    }
    UniValue operator()(const StealthAddress&) const { return Flags(false, false, true); }

    static UniValue Flags(bool script, bool witness, bool mweb) {
        UniValue obj(UniValue::VOBJ);
        obj.pushKV("isscript", script);
        obj.pushKV("iswitness", witness);
        obj.pushKV("ismweb", mweb);
        return obj;
    }
    // Version and program are printed for witness destinations alone, so this is kept apart from
    // Flags. `program` is a view into the visited destination and is turned into hex before
    // returning.
    static UniValue Witness(bool script, int version, std::span<const unsigned char> program) {
        UniValue obj(UniValue::VOBJ);
        obj.pushKV("isscript", script);
        obj.pushKV("iswitness", true);
        obj.pushKV("witness_version", version);
        obj.pushKV("witness_program", BytesToHex(program));
        obj.pushKV("ismweb", false);
        return obj;
    }
};

}  // namespace

UniValue DescribeDestination(const CTxDestination& dest) {
    return std::visit(DestinationDescriber(), dest);
}

UniValue ServiceNamesJson(uint64_t services) {
    UniValue names(UniValue::VARR);
    for (const std::string& name : ServiceFlagNames(services)) names.push_back(name);
    return names;
}

int RpcCodeForTransactionError(TxErrorCode error) {
    switch (error) {
        case TxErrorCode::MempoolRejected:
            return RPC_VERIFY_REJECTED;
        case TxErrorCode::AlreadyInChain:
            return RPC_VERIFY_ALREADY_IN_CHAIN;
        case TxErrorCode::PeerToPeerDisabled:
            return RPC_CLIENT_P2P_DISABLED;
        case TxErrorCode::PsbtMalformed:
        case TxErrorCode::PsbtsIncompatible:
            return RPC_INVALID_PARAMETER;
        case TxErrorCode::SighashMismatch:
            return RPC_DESERIALIZATION_ERROR;
        // An error code without a case of its own is reported as RPC_VERIFY_ERROR. The default
        // also silences compiler warnings about unhandled values, so a new code that needs another
        // answer must be added by hand.
        default:
            break;
    }
    return RPC_VERIFY_ERROR;
}

// Returns the error object and doesn't throw it; that is left to the caller. A message given by
// the caller replaces the standard text, while the numeric code still follows from `error`.
UniValue RpcErrorFromTransactionError(TxErrorCode error, const std::string& message) {
    return MakeRpcErrorObject(RpcCodeForTransactionError(error),
                              message.empty() ? TransactionErrorText(error).m_original : message);
}
