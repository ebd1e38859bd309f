/*
 * Splits a console line into nested RPC calls in one pass over its characters, and drives
 * callbacks from Qt timers. Words gather on a stack with one level per open call; ending a call
 * runs it, holds its result for bracket queries, then hands the text to the level below as an
 * argument. The same scan without execution yields the copy with sensitive arguments cut out.
 * request() feeds lines to the scanner and turns its outcome or exception into a reply signal. The
 * timer part stands apart: it fixes a deadline at construction and re-arms a single-shot timer
 * until the clock reaches it.
 */
#include <interfaces/node.h>
#include <qt/rpcexecutor.h>
#include <rpc/client.h>
#include <univalue.h>
#include <util/url.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// Arguments that carry passphrases, private keys or seeds.
const char* const HIDDEN_ARGUMENT_COMMANDS[] = {
    "importprivkey",
    "importmulti",
    "sethdseed",
    "signmessagewithprivkey",
    "signrawtransactionwithkey",
    "walletpassphrase",
    "walletpassphrasechange",
    "encryptwallet",
    "createwallet",
    "importdescriptors",
};

// The first four states share the scanner's second switch. The others are settled in the first
// one, except that CallDone may pass its character on.
enum class ConsoleParseState {
    BetweenWords,
    AfterComma,
    AfterBracket,
    // Also entered when a quote closes, so ab"c d"e is the single word abc de, and "" is an empty
    // argument rather than none.
    InWord,
    InSingleQuotes,
    InDoubleQuotes,
    EscapeInWord,
    EscapeInDoubleQuotes,
    // The call has ended but its level is still on the stack, because a [key] may follow.
    CallDone,
    InResultKey,
};

// Strings come back without JSON quotes, so a nested getblockhash(0) hands its parent the plain
// hash. Other values become JSON indented by two spaces.
std::string ResultText(const UniValue& value) {
    return value.isStr() ? value.get_str() : value.write(2);
}

[[noreturn]] void InvalidSyntax() { throw std::runtime_error("Invalid Syntax"); }

// The element of `value` that the key in brackets names.
UniValue QueryResult(const UniValue& value, const std::string& key) {
    if (value.isArray()) {
        if (!std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isdigit(c); })) {
            throw std::runtime_error("Invalid result query");
        }
        // Past the end, or beyond any 32-bit index: null.
        uint64_t index = 0;
        // Key "12" goes 0, 1, 12. Testing the bound after each digit keeps the product far below
        // the 64-bit limit, so a long key cannot wrap round to a valid index.
        for (const char c : key) {
            index = index * 10 + static_cast<uint64_t>(c - '0');
            if (index > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return {};
        }
        return index < value.size() ? value[index] : UniValue();
    }
    // A missing key gives null, not an error; only values that are neither array nor object reach
    // the throw below.
    if (value.isObject()) return find_value(value, key);
    throw std::runtime_error("Invalid result query");
}

}  // namespace

bool IsHiddenArgumentCommand(const std::string& method) {
    std::string lower = method;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Only the input is lowercased, so a list entry must be all lowercase to match. The whole name
    // has to be equal, not just a prefix.
    return std::any_of(std::begin(HIDDEN_ARGUMENT_COMMANDS), std::end(HIDDEN_ARGUMENT_COMMANDS),
                       [&](const char* name) { return lower == name; });
}

bool ParseConsoleCommandLine(interfaces::Node* node, std::string& result,
                             const std::string& command, bool execute, std::string* filtered,
                             const std::string* wallet_name) {
    using State = ConsoleParseState;
    std::string line = command;
    // The newline ends the last call through the same branch as ')'. It also makes line up to one
    // character longer than command, which the hidden ranges must allow for.
    if (line.empty() || line.back() != '\n') line.push_back('\n');

    // In each level the first word is the method and the rest are its arguments. The stack becomes
    // empty once the outermost bracketed call is closed.
    std::vector<std::vector<std::string>> stack(1);
    std::string word;
    UniValue last;
    // Zero while no sensitive call is open; otherwise the number of open levels from that call
    // inward.
    int hidden_depth = 0;
    size_t hidden_start = 0;
    std::vector<std::pair<size_t, size_t>> hidden_ranges;
    State state = State::BetweenWords;

    const auto add_word = [&](const std::string& text, size_t pos) {
        if (stack.empty()) stack.emplace_back();
        // pos is the delimiter after the name, so the name stays readable and hiding starts behind
        // it. A sensitive call inside another is already covered by the outer range.
        if (stack.back().empty() && hidden_depth == 0 && IsHiddenArgumentCommand(text)) {
            hidden_depth = 1;
            hidden_start = pos;
        }
        stack.back().push_back(text);
    };
    // Steps of closing a call that the end of the line shares.
    const auto leave_level = [&](size_t pos) {
        // Inner calls only lower the count; the range ends when the sensitive call itself closes.
        if (hidden_depth > 0 && --hidden_depth == 0) {
            hidden_ranges.emplace_back(hidden_start, pos);
            hidden_start = 0;
        }
        stack.pop_back();
    };
    const auto close_call = [&](size_t pos) {
        leave_level(pos);
        const std::string text = ResultText(last);
        if (!text.empty()) {
            // With a level below, the result becomes its next argument; without one, it is the
            // result of the line. When nothing is executed, last stays null and the text "null"
            // takes the argument's place.
            if (!stack.empty()) {
                add_word(text, pos);
            } else {
                result = text;
            }
        }
        word.clear();
        state = State::BetweenWords;
    };
    // Leaves the level on the stack for close_call or the end of the line to pop. Without execute
    // the node is not touched, so it may be null.
    const auto run_call = [&] {
        if (execute) {
            const std::vector<std::string>& level = stack.back();
            // A bracket pair or separators with no method before them.
            if (level.empty()) InvalidSyntax();
            const UniValue params = ConvertRpcParameters(
                level[0], std::vector<std::string>(level.begin() + 1, level.end()));
            // No wallet gives an empty path, while an empty name still gives "/wallet/", so the
            // two cases stay distinct.
            const std::string uri =
                wallet_name ? "/wallet/" + EncodeUrlComponent(*wallet_name) : "";
            if (node == nullptr) throw std::logic_error("no node to run the console command");
            last = node->ExecuteRpcCommand(level[0], params, uri);
        }
        word.clear();
        state = State::CallDone;
    };

    for (size_t pos = 0; pos < line.size(); ++pos) {
        const char ch = line[pos];
        switch (state) {
            case State::InResultKey:
                if (ch == '[') {
                    word.clear();
                } else if (ch == ']') {
                    // Each query narrows last, so [tx][0] takes tx and then its first element. An
                    // empty [] changes nothing. Without execute, last is null and a query would
                    // throw.
                    if (execute && !word.empty()) last = QueryResult(last, word);
                    state = State::CallDone;
                } else {
                    word.push_back(ch);
                }
                continue;
            case State::CallDone:
                if (ch == '[') {
                    word.clear();
                    state = State::InResultKey;
                    continue;
                }
                // The character after a call can have its own meaning: in a(b(1)) the second ')'
                // first closes b, then goes on to the second switch and runs a.
                close_call(pos);
                break;  // the same character, between words
            case State::InSingleQuotes:
                if (ch == '\'') {
                    state = State::InWord;
                } else {
                    word.push_back(ch);
                }
                continue;
            case State::InDoubleQuotes:
                if (ch == '"') {
                    state = State::InWord;
                } else if (ch == '\\') {
                    state = State::EscapeInDoubleQuotes;
                } else {
                    word.push_back(ch);
                }
                continue;
            case State::EscapeInWord:
                word.push_back(ch);
                state = State::InWord;
                continue;
            case State::EscapeInDoubleQuotes:
                // Inside double quotes a backslash vanishes only before " or another backslash;
                // before other characters it is kept. In an unquoted word it is always dropped.
                if (ch != '"' && ch != '\\') word.push_back('\\');
                word.push_back(ch);
                state = State::InDoubleQuotes;
                continue;
            default:
                break;
        }

        // The four word states.
        switch (ch) {
            case '"':
                state = State::InDoubleQuotes;
                break;
            case '\'':
                state = State::InSingleQuotes;
                break;
            case '\\':
                state = State::EscapeInWord;
                break;
            case '(':
            case ')':
            case '\n':
                if (state == State::AfterComma) InvalidSyntax();
                if (state == State::InWord) {
                    if (ch == '(') {
                        if (stack.empty()) InvalidSyntax();
                        // The first method fills the level that is already there. In
                        // getblock(getblockhash(0) 1), getblock takes it and getblockhash opens a
                        // second one.
                        if (!stack.back().empty()) {
                            if (hidden_depth > 0) ++hidden_depth;
                            stack.emplace_back();
                        }
                    }
                    if (stack.empty()) InvalidSyntax();
                    add_word(word, pos);
                    word.clear();
                    state = State::AfterBracket;
                }
                if ((ch == ')' || ch == '\n') && !stack.empty()) run_call();
                break;
            case ' ':
            case '\t':
            case ',':
                if (state == State::AfterComma) {
                    if (ch == ',') InvalidSyntax();
                    state = State::BetweenWords;
                    break;
                }
                {
                    const State before = state;
                    if (state == State::InWord) {
                        add_word(word, pos);
                        word.clear();
                    }
                    // Only a comma directly after a word or an opening bracket is strict: another
                    // comma, a bracket or the line end next to it throws, while a space relaxes
                    // the state.
                    state = ch == ',' && (before == State::AfterBracket || before == State::InWord)
                                ? State::AfterComma
                                : State::BetweenWords;
                }
                break;
            default:
                word.push_back(ch);
                state = State::InWord;
                break;
        }
    }

    if (filtered) {
        // In the plain syntax the last call is still open here, and popping it records its hidden
        // range. "walletpassphrase x 60" hides from offset 16 and becomes "walletpassphrase(…)".
        if (state == State::CallDone) leave_level(line.size());
        *filtered = command;
        // Working from last to first keeps the earlier offsets valid, since the replacement
        // changes the length.
        for (auto it = hidden_ranges.rbegin(); it != hidden_ranges.rend(); ++it) {
            if (it->first > filtered->size()) continue;
            const size_t end = std::min(it->second, filtered->size());
            filtered->replace(it->first, end - it->first, "(\xE2\x80\xA6)");
        }
    }
    switch (state) {
        case State::CallDone:
            result = ResultText(last);
            return true;
        // A bracketed outermost call was already closed by the newline, and close_call stored its
        // result.
        case State::BetweenWords:
        case State::InWord:
            return true;
        default:
            return false;
    }
}

void RPCExecutor::request(const QString& command, const QString& wallet_name) {
    const std::string line = command.toStdString() + "\n";
    if (line == "help-console\n") {
        Q_EMIT reply(CONSOLE_REPLY,
                     QStringLiteral(
                         "\n"
                         "This console accepts RPC commands using the standard syntax.\n"
                         "   example:    getblockhash 0\n"
                         "\n"
                         "This console can also accept RPC commands using the parenthesized "
                         "syntax.\n"
                         "   example:    getblockhash(0)\n"
                         "\n"
                         "Commands may be nested when specified with the parenthesized syntax.\n"
                         "   example:    getblock(getblockhash(0) 1)\n"
                         "\n"
                         "A space or a comma can be used to delimit arguments for either syntax.\n"
                         "   example:    getblockhash 0\n"
                         "               getblockhash,0\n"
                         "\n"
                         "Named results can be queried with a non-quoted key string in brackets "
                         "using the parenthesized syntax.\n"
                         "   example:    getblock(getblockhash(0) 1)[tx]\n"
                         "\n"
                         "Results without keys can be queried with an integer in brackets using "
                         "the parenthesized syntax.\n"
                         "   example:    getblock(getblockhash(0),1)[tx][0]\n"
                         "\n"));
        return;
    }
    try {
        std::string result;
        const std::string name = wallet_name.toStdString();
        // Null is tested on the QString because a std::string cannot tell null from empty.
        if (!ParseConsoleCommandLine(&m_node, result, line, true, nullptr,
                                     wallet_name.isNull() ? nullptr : &name)) {
            Q_EMIT reply(CONSOLE_ERROR, QStringLiteral("Parse error: unbalanced ' or \""));
            return;
        }
        Q_EMIT reply(CONSOLE_REPLY, QString::fromStdString(result));
    } catch (const UniValue& error) {
        // UniValue does not derive from std::exception and so needs its own handler. Code -8 with
        // message "Bad height" shows as "Bad height (code -8)"; an error of another shape is shown
        // as raw JSON.
        const UniValue& code = find_value(error, "code");
        const UniValue& message = find_value(error, "message");
        if (code.isNum() && message.isStr()) {
            Q_EMIT reply(CONSOLE_ERROR, QString::fromStdString(message.get_str()) +
                                            QStringLiteral(" (code ") +
                                            QString::number(code.get_int()) + QStringLiteral(")"));
        } else {
            Q_EMIT reply(CONSOLE_ERROR, QString::fromStdString(error.write()));
        }
    } catch (const std::exception& e) {
        Q_EMIT reply(CONSOLE_ERROR, QStringLiteral("Error: ") + QString::fromStdString(e.what()));
    }
}

// A sum past the 64-bit range is capped at the maximum, and a negative delay counts as zero.
// now_ms must not be negative, or the subtraction itself would overflow.
TimerDeadline::TimerDeadline(int64_t now_ms, int64_t delay_ms)
    : m_deadline_ms(delay_ms > std::numeric_limits<int64_t>::max() - now_ms
                        ? std::numeric_limits<int64_t>::max()
                        : now_ms + std::max<int64_t>(delay_ms, 0)) {}

// A delay of 1e8 s is 1e11 ms: 46 full steps of 2147483647 ms, then 1215752238 ms. The rest is
// worked out from the clock each time, so late steps do not add up.
std::optional<int> TimerDeadline::NextStep(int64_t now_ms) const {
    if (now_ms >= m_deadline_ms) return std::nullopt;
    return static_cast<int>(std::min(m_deadline_ms - now_ms, MAX_STEP_MS));
}

namespace {

// Steady time keeps changes to the system clock from moving a deadline.
int64_t SteadyMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The deadline reads m_clock while being initialized, so m_clock must stay declared before
// m_deadline in the class.
QtRPCTimerBase::QtRPCTimerBase(std::function<void()> func, int64_t millis, Clock clock)
    : m_func(std::move(func)),
      m_clock(clock ? std::move(clock) : Clock(SteadyMillis)),
      m_deadline(m_clock(), millis) {
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::CoarseTimer);
    connect(
        &m_timer, &QTimer::timeout, &m_timer, [this] { onTimeout(); }, Qt::DirectConnection);
    // A delay that is already over arms a zero interval, so the callback still comes from the
    // event loop and not from inside the constructor.
    m_timer.start(m_deadline.NextStep(m_clock()).value_or(0));
}

void QtRPCTimerBase::onTimeout() {
    // Qt may fire a coarse timer a little early: re-arm for what is left.
    if (const std::optional<int> step = m_deadline.NextStep(m_clock())) {
        m_timer.start(*step);
        return;
    }
    // Nothing re-arms the single-shot timer on this path, so the callback runs once.
    m_func();
}
