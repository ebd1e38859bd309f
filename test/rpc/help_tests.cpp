// Command definitions: argument counts, the synopsis, argument and result
// columns, and the checks that catch faulty definitions.
#include <gtest/gtest.h>
#include <rpc/util.h>
#include <util/check.h>

#include <stdexcept>
#include <string>

namespace {

using Type = RPCArg::Type;
using Presence = RPCArg::Presence;
using RType = RPCResult::Type;

// `left` padded with spaces to `width` columns.
std::string Col(const std::string& left, size_t width) {
    // `left` must not be longer than `width`: the unsigned difference would wrap to a huge count
    // and the string constructor would throw. Col("{", 21) gives the brace and 20 spaces.
    return left + std::string(width - left.size(), ' ');
}

// Builds a command without a handler, which is enough for help text and argument counts. The
// defaults give a null result and no examples, so a test names only the part it is about.
RPCHelpMan Def(std::vector<RPCArg> args, RPCResultList results = RPCResult{RType::NOTHING, "", ""},
               std::string examples = "") {
    return RPCHelpMan{"cmd", "Does.\n", std::move(args), std::move(results),
                      RPCExampleText{std::move(examples)}};
}

TEST(RpcHelp, SynopsisAndAcceptedCounts) {
    const RPCArg req_a{"a", Type::TEXT, Presence::REQUIRED, ""};
    const RPCArg opt_b{"b", Type::NUMBER, Presence::OPTIONAL_NAMED, ""};
    // A string in place of a presence is the default value, which also makes the argument
    // optional.
    const RPCArg opt_c{"c", Type::NUMBER, "5", ""};
    const RPCArg req_c{"c", Type::TEXT, Presence::REQUIRED, ""};
    const RPCArg hidden{"h", Type::TEXT, Presence::REQUIRED, "", "", {}, /*hidden=*/true};
    struct Case {
        std::vector<RPCArg> args;
        std::string synopsis;
        size_t min;
        size_t max;
    };
    // Arguments are positional, so the minimum reaches to the last required one: with a, optional
    // b and required c it is 3, although b is optional. Neighbouring optional arguments share one
    // pair of parentheses. A hidden argument still counts towards both limits but ends the
    // synopsis, so the optional b after it is not shown either.
    const Case cases[] = {
        {{}, "cmd", 0, 0},
        {{req_a, opt_b, req_c}, R"(cmd "a" ( b ) "c")", 3, 3},
        {{req_a, opt_b, opt_c}, R"(cmd "a" ( b c ))", 1, 3},
        {{opt_b}, "cmd ( b )", 0, 1},
        {{hidden, opt_b}, "cmd", 1, 2},
        {{req_a, hidden, opt_b}, R"(cmd "a")", 2, 3},
    };
    for (const Case& c : cases) {
        const RPCHelpMan def = Def(c.args);
        const std::string help = def.HelpText();
        EXPECT_EQ(help.substr(0, help.find('\n')), c.synopsis);
        // Going from 0 to 5 passes the largest maximum, 3, so counts above each range are tried as
        // well as those within it.
        for (size_t n = 0; n <= 5; ++n) {
            EXPECT_EQ(def.AcceptsArgumentCount(n), c.min <= n && n <= c.max)
                << c.synopsis << " with " << n;
        }
    }
    EXPECT_EQ(Def({}).HelpText(), "cmd\nDoes.\n\nResult:\nnull    (json null)\n");
    // With nothing but hidden arguments the section heading must vanish too, not stand over an
    // empty list.
    EXPECT_EQ(Def({hidden}).HelpText().find("Arguments"), std::string::npos);
}

TEST(RpcHelp, ArgumentColumnsWithMembersAndElements) {
    // One object argument covers the layouts together: a required member, an array with its
    // element, and a member with its own type texts. The implied presence prints no word about
    // being optional, as the list line below shows.
    const RPCArg options{
        "options",
        Type::OBJ,
        Presence::OPTIONAL_NAMED,
        "Options",
        {
            {"fee", Type::COIN_AMOUNT, Presence::REQUIRED, "The fee"},
            {"list",
             Type::ARR,
             Presence::OPTIONAL_IMPLIED,
             "Items",
             {{"item", Type::TEXT, Presence::OPTIONAL_IMPLIED, "one"}}},
            {"mode", Type::TEXT, "\"fast\"", "Mode", "", {"\"fast\"|\"slow\"", "string choice"}},
        },
    };
    // The part after '|' is an alias: it is accepted as a name but the help shows only "count".
    const RPCArg count{"count|n", Type::NUMBER, "1", "How many"};
    const std::string help = Def({count, options}).HelpText();
    const size_t w = 33;  // the mode line, 29 wide, is the widest
    // The right column starts four spaces after the widest left text, 29 + 4 = 33. The two type
    // texts of "mode" go to different places, the choices to the left column and "string choice"
    // to the right, while the synopsis keeps the plain "str". Lines without a right part, such as
    // the braces, get no padding.
    const std::string expected =
        "cmd ( count {\"fee\":amount,\"list\":[\"item\",...],\"mode\":\"str\"} )\n"
        "Does.\n"
        "\nArguments:\n" +
        Col("1. count", w) + "(numeric, optional, default=1) How many\n" + Col("2. options", w) +
        "(json object, optional) Options\n" + "     {\n" + Col("       \"fee\": amount,", w) +
        "(numeric or string, required) The fee\n" + Col("       \"list\": [", w) +
        "(json array) Items\n" + Col("         \"item\",", w) + "(string) one\n" +
        "         ...\n"
        "       ],\n" +
        Col("       \"mode\": \"fast\"|\"slow\",", w) +
        "(string choice, optional, default=\"fast\") Mode\n" +
        "     }\n"
        "\nResult:\nnull    (json null)\n";
    EXPECT_EQ(help, expected);
}

TEST(RpcHelp, ResultColumns) {
    const RPCResult object{RType::OBJECT,
                           "",
                           "",
                           {
                               {RType::TEXT, "hash", "the block hash"},
                               {RType::NUMBER, "height", ""},
                           }};
    // The widest left text is the hash line with 17 characters, so the column is 17 + 4 = 21. The
    // last member has no comma.
    EXPECT_EQ(RenderResultsHelp(object),
              "\nResult:\n" + Col("{", 21) + "(json object)\n" + Col("  \"hash\" : \"str\",", 21) +
                  "(string) the block hash\n" + Col("  \"height\" : n", 21) + "(numeric)\n}\n");

    // An open array shows one sample element, a comma and a "..." line. That line is the widest
    // here, 5 characters, and sets the column to 9.
    const RPCResult open_array{RType::ARRAY, "", "", {{RType::NUMBER, "", "a value"}}};
    // An elided entry is itself the "..." line, with its own description, so no second one is
    // added. The `true` marks the first element as optional.
    const RPCResult elided{
        RType::ARRAY, "", "", {{RType::BOOLEAN, "", true, "first"}, {RType::ELIDED, "", "more"}}};
    // A fixed array lists exactly its elements: no "..." follows and the last has no comma.
    const RPCResult fixed{
        RType::ARRAY_FIXED, "", "", {{RType::HEX_TEXT, "", ""}, {RType::EPOCH_TIME, "", ""}}};
    EXPECT_EQ(RenderResultsHelp(open_array), "\nResult:\n" + Col("[", 9) + "(json array)\n" +
                                                 Col("  n,", 9) + "(numeric) a value\n  ...\n]\n");
    EXPECT_EQ(RenderResultsHelp(elided),
              "\nResult:\n" + Col("[", 17) + "(json array)\n" + Col("  true|false,", 17) +
                  "(boolean, optional) first\n" + Col("  ...", 17) + "more\n]\n");
    EXPECT_EQ(RenderResultsHelp(fixed), "\nResult:\n" + Col("[", 12) + "(json array)\n" +
                                            Col("  \"hex\",", 12) + "(string)\n" +
                                            Col("  xxx", 12) + "(numeric)\n]\n");

    // With several results each gets its condition in the heading and its own column width: 5 + 4
    // = 9 for the text, 13 + 4 = 17 for the object. A dynamic object ends in "..." because its
    // names vary.
    const RPCResultList two{RPCResult{"for verbose = false", RType::TEXT, "", "hex data"},
                            RPCResult{"for verbose = true",
                                      RType::OBJECT_DYNAMIC,
                                      "",
                                      "",
                                      {{RType::AMOUNT_TEXT, "txid", "amount"}}}};
    EXPECT_EQ(RenderResultsHelp(two),
              "\nResult (for verbose = false):\n" + Col("\"str\"", 9) + "(string) hex data\n" +
                  "\nResult (for verbose = true):\n" + Col("{", 17) + "(json object)\n" +
                  Col("  \"txid\" : n,", 17) + "(numeric) amount\n  ...\n}\n");
}

TEST(RpcHelp, RightColumnReindentsContinuationLines) {
    HelpSections sections;
    // Continuation lines lose their own indentation and are moved to the column, here 4 + 4 = 8 as
    // "abcd" is the widest. The later rows cover an empty right side, which adds no trailing
    // spaces, and a blank last line, which keeps only the padding.
    sections.PushSection({"ab", "one\n   two\nthree"});
    sections.PushSection({"abcd", ""});
    sections.PushSection({"x", "tail\n   "});
    EXPECT_EQ(sections.ToString(),
              "ab      one\n        two\n        three\nabcd\n"
              "x       tail\n        \n");
    // This row comes last because a line break on the left makes rendering of the whole set throw.
    // The error arises in ToString, not when the row is added.
    sections.PushSection({"bad\nleft", "r"});
    EXPECT_THROW(sections.ToString(), NonFatalCheckError);
}

TEST(RpcHelp, ExamplesSection) {
    EXPECT_EQ(CliHelpExample("getblock", "\"00ab\" 2"), "> tarnvale-cli getblock \"00ab\" 2\n");
    // Empty arguments must still give a valid parameter list, "[]".
    EXPECT_EQ(JsonRpcHelpExample("uptime", ""),
              "> curl --user myusername --data-binary '{\"jsonrpc\": \"1.0\", \"id\": "
              "\"curltest\", \"method\": \"uptime\", \"params\": []}' -H 'content-type: "
              "text/plain;' http://127.0.0.1:25034/\n");
    // No example text means no section at all, so a command without examples has no stray heading.
    EXPECT_EQ(RPCExampleText{""}.SectionText(), "");
    EXPECT_EQ(Def({}, RPCResult{RType::NOTHING, "", ""}, "ex\n").HelpText(),
              "cmd\nDoes.\n\nResult:\nnull    (json null)\n\nExamples:\nex\n");
}

TEST(RpcHelp, FaultyDefinitionsAreInternalErrors) {
    // Each returns the text of the check that failed.
    auto check_text = [](auto&& build) {
        try {
            build();
        } catch (const NonFatalCheckError& e) {
            return std::string(e.what());
        }
        // Reached when no check failed. The empty text contains no condition, so the case then
        // fails in the loop below.
        return std::string();
    };
    struct Case {
        std::function<void()> build;
        std::string condition;
    };
    // The conditions are the source text of the checks as the error message quotes them, so
    // rewording a check means changing its string here, even if its meaning is the same.
    const Case cases[] = {
        {[] {
             RPCArg{"o", Type::OBJ, Presence::REQUIRED, ""};
         },
         "type != Type::ARR && type != Type::OBJ"},
        {[] { RPCArg("t", Type::TEXT, Presence::REQUIRED, "", std::vector<RPCArg>{}); },
         "type == Type::ARR || type == Type::OBJ"},
        {[] {
             // An object without members and, in the next case, a text with members break the same
             // check from both sides.
             RPCResult{RType::OBJECT, "", ""};
         },
         "inner_needed != inner.empty()"},
        {[] {
             RPCResult(RType::TEXT, "", "", {RPCResult{RType::TEXT, "", ""}});
         },
         "inner_needed != inner.empty()"},
        {[] { RPCResult("", RType::TEXT, "", ""); }, "!m_cond.empty()"},
        {[] {
             // Each alias takes a name of its own in the command: "verbosity|verbose" already
             // registers "verbose", so the second argument's insertion fails.
             Def({{"verbosity|verbose", Type::NUMBER, Presence::REQUIRED, ""},
                  {"verbose", Type::BOOLEAN, Presence::REQUIRED, ""}});
         },
         "named_args.insert(name).second"},
        {[] {
             // Asking for the single name is an error when there are aliases; building the
             // argument alone is not.
             RPCArg{"a|b", Type::TEXT, Presence::REQUIRED, ""}.GetName();
         },
         "std::string::npos == m_names.find(\"|\")"},
        {[] {
             // The definition itself passes, since both objects have members. What fails is
             // writing an object nested in an object on one line, so the case has to call
             // ToString.
             RPCArg{"o",
                    Type::OBJ,
                    Presence::REQUIRED,
                    "",
                    {RPCArg{"inner",
                            Type::OBJ,
                            Presence::REQUIRED,
                            "",
                            {{"x", Type::TEXT, Presence::REQUIRED, ""}}}}}
                 .ToString(false);
         },
         "false"},
    };
    for (const Case& c : cases) {
        const std::string text = check_text(c.build);
        EXPECT_NE(text.find("Internal bug detected: '" + c.condition + "'"), std::string::npos)
            << c.condition << ": " << text;
    }
    // One type text instead of two fails with the list's own range error.
    const RPCArg one_text{"x", Type::TEXT, Presence::REQUIRED, "", "", {"only"}};
    EXPECT_THROW(one_text.TypeAndOptionalityText(), std::out_of_range);
}

TEST(RpcHelp, HandlerRunsOnlyForAcceptedCounts) {
    const RPCHelpMan def{"cmd",
                         "",
                         {{"a", Type::NUMBER, Presence::REQUIRED, ""}},
                         RPCResult{RType::NUMBER, "", ""},
                         RPCExampleText{""},
                         [](const RPCHelpMan&, const JSONRPCRequest& r) -> UniValue {
                             // Doubling the argument shows that the handler ran and that its value
                             // came back: 21 gives 42.
                             return r.params[0].get_int() * 2;
                         }};
    util::Ref context;
    JSONRPCRequest request(context);
    request.params = UniValue(UniValue::VARR);
    request.params.push_back(21);
    EXPECT_EQ(def.HandleRequest(request).get_int(), 42);
    // The help flag makes the call throw although one argument is an accepted count.
    request.fHelp = true;
    EXPECT_THROW(def.HandleRequest(request), std::runtime_error);
    // The flag is cleared so that the next throw can come only from the count, two arguments where
    // one is allowed.
    request.fHelp = false;
    request.params.push_back(1);
    EXPECT_THROW(def.HandleRequest(request), std::runtime_error);
    const RPCHelpMan empty{"e", "", {}, RPCResult{RType::NOTHING, "", ""}, RPCExampleText{""}};
    // The list is emptied because this command accepts no arguments; the two left over would be
    // refused before the handler is reached. With none, the call goes on to the handler that was
    // not given, and the empty std::function throws its own error type.
    request.params = UniValue(UniValue::VARR);
    EXPECT_THROW(empty.HandleRequest(request), std::bad_function_call);
}

}  // namespace
