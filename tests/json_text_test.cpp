// The bench's quick JSON reader against JsonCpp: where it reads a text it
// gives the value JsonCpp gives, type included; what it declines is left to
// JsonCpp. The texts: a table of shapes, and every line the bench writes for
// its demo (--json rounds and --record events). The rounds, which the bench
// writes without JsonCpp, are the text JsonCpp writes for their values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <json/reader.h>
#include <json/writer.h>

#include "json_text.h"
#include "run.h"

namespace {

bool jsoncpp(const std::string& text, Json::Value& v)
{
    Json::CharReaderBuilder builder;
    builder["failIfExtra"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &v, &errors);
}

TEST(QuickJson, ReadsWhatJsonCppReadsOrLeavesItToIt)
{
    const struct {
        std::string text;
        bool quick;
    } cases[] = {
        {R"({"a":1,"b":-2,"c":1.5,"d":"x\"y\\z\/\b\f\n\r\t\u00e9\u4e2d","e":[true,false,null],"f":{}})",
         true},
        {" \t[ 1 , {\"k\" : [ ] } ]\r\n", true},
        {R"({"t":0.0012,"n":123456789012345678,"m":-123456789012345678})", true},
        {"-0", true},
        {"1e3", true},
        {"2.5E-3", true},
        {R"({"a":1,"a":"two"})", true},  // the last one stands, as with JsonCpp
        {"\"中文 ü\"", true},
        {"1234567890123456789", false},  // past 18 digits
        {R"("\ud83d\ude00")", false},    // a surrogate pair
        {R"("\u0000")", false},
        {R"("\x")", false},
        {R"({"a":"\x,"b":1})", false},      // an unknown escape, where what follows would read on
        {R"({"a":"\uZ,"b":1})", false},     // ... a \u escape that is not hex
        {R"({"a":"\u0000,"b":1})", false},  // ... NUL
        {R"({"a":"\uD800,"b":1})", false},  // ... a surrogate
        {R"("\n)", false},                  // an escape that ends the text
        {R"("\u00e9)", false},
        {"// a comment\n1", false},
        {"[1,]", false},
        {"01", false},
        {"1.", false},
        {".5", false},
        {"+1", false},
        {"1e400", false},
        {"{\"a\":1} x", false},
        {"\"a\tb\"", false},              // a raw control character
        {"{\"a\":\"\t,\"b\":1}", false},  // ... where what follows it would read on
        // Escaped code points at the edges of the UTF-8 lengths and of the surrogates.
        {R"(["\u0001","\u007f","\u0080","\u07ff","\u0800","\ud7ff","\ue000","\uffff"])", true},
        {R"(["\u00C0\u00AF\u0FED\uABCD","\u00c0\u00af"])", true},  // upper- and lower-case digits
        {R"("\uD800")", false},
        {R"("\uDFFF")", false},
        {R"("\u12")", false},
        {R"("\u12G4")", false},
        {"\"\\", false},
        {"\"abc", false},
        {"123456789012345678", true},
        {"-0.5", true},
        {"0.5e+3", true},
        {"7E-0", true},
        {"1e", false},
        {"1e+", false},
        {"-", false},
        {"nul", false},
        {"falsy", false},
        {" [null , true,false ] ", true},
        // Nested as deep as it reads (the outermost value is at depth 0), and one more.
        {std::string(101, '[') + std::string(101, ']'), true},
        {std::string(102, '[') + std::string(102, ']'), false},
        {"{\"k\":" + std::string(100, '[') + std::string(100, ']') + "}", true},
        {"{\"k\":" + std::string(101, '[') + std::string(101, ']') + "}", false},
        // A word that ends the text.
        {"null", true},
        {"true", true},
        {"false", true},
        {"[1,null]", true},
        {"", false},
        {"tru", false},
        {"[", false},
        {"{\"a\" 1}", false},
    };
    for (const auto& c : cases) {
        Json::Value quick;
        Json::Value slow;
        EXPECT_EQ(io::quick_parse(c.text, quick), c.quick) << c.text;
        if (c.quick) {
            ASSERT_TRUE(jsoncpp(c.text, slow)) << c.text;
            EXPECT_EQ(quick, slow) << c.text;
            // Read into a value that held the line before, as a reader of
            // lines does: nothing of it stays.
            Json::Value reused(Json::objectValue);
            reused["stale"] = 1;
            EXPECT_TRUE(io::quick_parse(c.text, reused)) << c.text;
            EXPECT_EQ(reused, slow) << c.text;
        }
    }
}

// A text that is not a whole std::string (no NUL after it): nothing past its
// end is read, however it ends (the sanitizers' suite sees a read past it).
TEST(QuickJson, ReadsNothingPastTheEndOfItsText)
{
    for (const std::string text :
         {"\"\\u00e", "\"\\u00", "\"\\", "\"ab", "[1,", "{\"a\":", "tru", "-1e"}) {
        const std::vector<char> exact(text.begin(), text.end());
        Json::Value v;
        EXPECT_FALSE(io::quick_parse(std::string_view(exact.data(), exact.size()), v)) << text;
    }
}

TEST(QuickJson, EveryLineTheBenchWritesReadsAsJsonCppReadsIt)
{
    const std::string rounds = testing::TempDir() + "vx40-quick-rounds.jsonl";
    const std::string record = testing::TempDir() + "vx40-quick-record.jsonl";
    const auto ran = testrun::run(testrun::program(VX40_BENCH_PATH) + " --quiet -D --json " +
                                  testrun::quote(rounds) + " --record " + testrun::quote(record));
    ASSERT_EQ(ran.status, 0) << ran.out;
    std::size_t lines = 0;
    for (const std::string& path : {rounds, record}) {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            Json::Value quick;
            Json::Value slow;
            ASSERT_TRUE(jsoncpp(line, slow)) << line;
            EXPECT_TRUE(io::quick_parse(line, quick)) << line;
            EXPECT_EQ(quick, slow) << line;
            if (path == rounds) {  // written without JsonCpp, as JsonCpp writes it
                Json::StreamWriterBuilder writer;
                writer["indentation"] = "";
                EXPECT_EQ(Json::writeString(writer, slow), line);
            }
            ++lines;
        }
    }
    EXPECT_GT(lines, 50U);
}

// A text read whole, as settings, scenarios and requests are: its value, or
// where it went wrong (line:column: JsonCpp's reason), the line counted from
// the text's first; a key given twice refused where the text must be unique.
TEST(QuickJson, WholeTextsReadOrNamedWhereTheyGoWrong)
{
    const struct {
        std::string text;
        bool unique;
        std::string read;
    } cases[] = {
        {R"({"a": [1, 2.5, "x"]})", false, R"({"a":[1,2.5,"x"]})"},
        {R"({"a": [1, 2.5, "x"]})", true, R"({"a":[1,2.5,"x"]})"},
        {R"({"a":1,"a":2})", false, R"({"a":2})"},
        {"{\"a\":1,\n \"a\":2}", true, "2:2: Duplicate key: 'a'"},
        {"{\n\n  \"a\": tru\n}", false, "3:8: Syntax error: value, object or array expected."},
        {"[1] [2]", false, "1:5: Extra non-whitespace after JSON value."},
        {std::string(2000, '[') + std::string(2000, ']'), false,
         "1:1: nested deeper than is read (1000 levels)"},
        {std::string(2000, '[') + std::string(2000, ']'), true,
         "1:1: nested deeper than is read (1000 levels)"},
    };
    for (const auto& c : cases) {
        std::string read;
        try {
            Json::StreamWriterBuilder writer;
            writer["indentation"] = "";
            read = Json::writeString(
                writer, c.unique ? io::parse_json_unique(c.text) : io::parse_json(c.text));
        } catch (const io::JsonSyntax& e) {
            read = e.what();
        }
        EXPECT_EQ(read, c.read) << c.text.substr(0, 40) << (c.unique ? " (unique)" : "");
    }
}

// The writing helpers give JsonCpp's own text for strings of every kind
// and for doubles: a table of edges and a sweep through the floats' bits.
TEST(QuickJson, WritesWhatJsonCppWrites)
{
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    const std::string strings[] = {"",
                                   "2A41",
                                   "2026-03-10 12:00:00",
                                   "a/b",
                                   "say \"hi\"",
                                   "back\\slash",
                                   "tab\there\n",
                                   std::string("nul\0inside", 10),
                                   "\x7F\x01\x1F",
                                   "unit\x1F",  // each alone: the edges of the plain range
                                   "del\x7F",
                                   " ",
                                   "市电电压超限",
                                   "bad \xFF\xC3 utf-8",
                                   "\xF0\x9F\x98\x80 outside the BMP"};
    std::vector<std::string> texts(std::begin(strings), std::end(strings));
    for (int c = 1; c < 0x100; ++c) texts.emplace_back(1, static_cast<char>(c));  // each byte alone
    for (const std::string& text : texts) {
        for (int again = 0; again < 2; ++again) {  // computed, then remembered
            std::string out = "x";
            io::append_quoted(out, text);
            EXPECT_EQ(out, "x" + Json::writeString(writer, Json::Value(text))) << text;
        }
    }
    std::vector<double> numbers = {0.0,    -0.0,        1.0,          230.0,    230.5,
                                   -12.25, 1e16,        1e17,         1e-5,     1e-7,
                                   0.1,    3.4e38,      -3.4e38,      1.0 / 3,  5e-324,
                                   1e308,  123456789.0, std::nan(""), HUGE_VAL, -HUGE_VAL};
    for (std::uint32_t bits = 0; bits < 0xFFFFFF00U; bits += 0x00030379U) {
        float f = 0.0F;
        std::memcpy(&f, &bits, sizeof f);
        numbers.push_back(f);
    }
    for (const double v : numbers) {
        std::string out;
        io::append_number(out, v);
        EXPECT_EQ(out, Json::writeString(writer, Json::Value(v))) << v;
    }
}

}  // namespace
