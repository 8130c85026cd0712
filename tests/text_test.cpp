// Values quoted back in messages: every byte visible, none able to end or split the message, and no
// value making a message longer than a line.
#include "csv.hpp"
#include "text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace explore;

TEST(InQuotes, EveryByteVisibleAndTheLengthBounded)
{
    struct quoted_case {
        std::string text, quoted;
        const char* reason;
    };
    const std::string cut(quoted_length, 'a');
    const quoted_case cases[] = {
        {"9\\500", R"("9\\500")", "a backslash is doubled, so that it reads back as itself"},
        {"say \"x\"", R"("say \"x\"")", "quotes inside are escaped"},
        {std::string("fl\0at", 5), R"("fl\x00at")", "a NUL byte, which would end the message where it stands"},
        {"a\tb\nc\r\x7f", R"("a\tb\nc\x0d\x7f")", "control characters, a newline among them"},
        {cut, "\"" + cut + "\"", "a value of the longest length shown is shown whole"},
        {cut + "b", "\"" + cut + "\"... (201 bytes in all)", "one byte more is cut, and its length said"},
        {std::string(130'000, 'x'), "\"" + std::string(quoted_length, 'x') + "\"... (130000 bytes in all)",
         "a 130 KB value"},
        {std::string(quoted_length - 1, 'a') + "\xc3\xa9z",
         "\"" + std::string(quoted_length - 1, 'a') + "\"... (202 bytes in all)",
         "a cut inside a UTF-8 sequence (e acute) backs off before it"},
    };
    for (const auto& c : cases) EXPECT_EQ(in_quotes(c.text), c.quoted) << c.reason;
}

TEST(OneLine, ControlCharactersEscapedAndTheRestKept)
{
    EXPECT_EQ(one_line(std::string("a\nb\0c \\ \"d\"", 11)), R"(a\nb\x00c \ "d")");
}

// RFC 4180: a field with a comma, a quote or a line break goes in quotes, its quotes doubled; any other
// as it is. Each comes back whole from a line of them.
TEST(CsvField, QuotedExactlyWhereRfc4180NeedsItAndReadBack)
{
    const struct {
        std::string text, field;
    } cases[] = {
        {"float (double quotient)", "float (double quotient)"},  // blanks and brackets need no quotes
        {"first hit, run end", "\"first hit, run end\""},
        {R"(say "hi")", R"("say ""hi""")"},
        {"a\r\nb", "\"a\r\nb\""},
        {"", ""},
    };
    std::string line;
    std::vector<std::string> texts;
    for (const auto& c : cases) {
        EXPECT_EQ(csv_field(c.text), c.field);
        if (!texts.empty()) line += ',';
        line += csv_field(c.text);
        texts.push_back(c.text);
    }
    EXPECT_EQ(csv_fields(line), texts);
}

}  // namespace
