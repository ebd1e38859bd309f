/*
 * Checks how InitMockTime carries the -mocktime option into the process-wide mock clock, and that
 * SetMockTimeSeconds dies on a negative value passed to it directly. Each table row is judged by
 * three things together: the return value, the clock afterwards and the message-box text.
 */
#include <gtest/gtest.h>
#include <init.h>
#include <node/ui_interface.h>
#include <util/system.h>
#include <util/time.h>
#include <util/translation.h>

#include <boost/signals2/connection.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

TEST(MockTimeOptionTest, NegativeValuesAreRefusedAtTheOption) {
    const struct {
        std::optional<std::string> value;  // nullopt: the option is not given
        bool accepted;
        int64_t mock_time;  // afterwards
    } cases[] = {
        {std::nullopt, true, 0},
        {"0", true, 0},
        {"1600000000", true, 1600000000},
        {"9223372036854775807", true, INT64_MAX},
        {"-1", false, 777},
        {"-9223372036854775808", false, 777},
    };
    std::vector<std::string> errors;
    // Declared after `errors`, so it disconnects before the vector its lambda writes to is
    // destroyed.
    const boost::signals2::scoped_connection box = g_node_ui_signals.ConnectMessageBox(
        [&](const bilingual_str& message, const std::string&, unsigned int) {
            errors.push_back(message.m_original);
            return false;
        });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(not given)"));
        // A nonzero start tells the outcomes apart: without the option the clock must drop to 0,
        // while a refused "-1" must leave 777 standing.
        SetMockTimeSeconds(777);
        errors.clear();
        ArgsManager args;
        if (c.value) args.ForceOption("-mocktime", *c.value);
        EXPECT_EQ(InitMockTime(args), c.accepted);
        EXPECT_EQ(GetMockTimeSeconds(), c.mock_time);
        if (c.accepted) {
            EXPECT_TRUE(errors.empty());
        } else {
            EXPECT_EQ(errors,
                      std::vector<std::string>{"-mocktime cannot be negative: " + *c.value + "."});
        }
    }
    SetMockTimeSeconds(0);
}

TEST(MockTimeOptionDeathTest, NegativeMockTimeIsABrokenInvariant) {
    EXPECT_DEATH(SetMockTimeSeconds(-1), "seconds >= 0");
}
