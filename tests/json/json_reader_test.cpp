/*
 * Tests the record reader, which is built from member descriptors and turns either JSON text or an
 * already-parsed value into a struct. `probe_reader` builds one shared reader for `Probe`, with a
 * nested `Part` reader, covering each kind of member. `text_error` and `value_error` run the two
 * read paths and return either the error text or "(read)". Reads from text must report the exact
 * message with a 1-based line and a byte column. Reads from parsed values give the same message
 * without a position, or a different one where the parsed form has lost detail.
 */
#include "json/record_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace hearthkin {
namespace {

using Json = nlohmann::ordered_json;

// Read only from the names "light" and "dark", given either as a string or as a single-key map
// whose value is null.
enum class Shade { Light, Dark };

struct Part {
  std::string name;
  // The default of 7 is what a `Part` read without "count" holds, as the `Part{"n", 7}`
  // expectations show.
  std::uint32_t count = 7;
  bool operator==(const Part&) const = default;
};

// One member of every kind the readers offer.
struct Probe {
  std::string text;
  bool flag = false;
  std::uint32_t small = 0;
  std::uint64_t big = 0;
  Shade shade = Shade::Light;
  Part part;
  std::vector<Part> parts;
};

// Built once, on the first call, by an immediately run lambda, so the `Part` reader is shared by
// the "part" and "parts" members.
const JsonReader<Probe>& probe_reader() {
  static const JsonReader<Probe> reader = [] {
    auto part = record_reader<Part>("Part", {
                                                required_member("name", &Part::name),
                                                defaulted_member("count", &Part::count),
                                            });
    // Member order sets the positional order of the array form: `["t",true,4294967295,...]` fills
    // text, flag, small, big, shade, part, parts in turn, and `[]` fails as needing 7 elements.
    return record_reader<Probe>(
        "Probe",
        {
            required_member("text", &Probe::text),
            defaulted_member("flag", &Probe::flag),
            defaulted_member("small", &Probe::small),
            defaulted_member("big", &Probe::big),
            defaulted_member("shade", &Probe::shade,
                             enum_reader<Shade>({{"light", Shade::Light}, {"dark", Shade::Dark}})),
            defaulted_member("part", &Probe::part, part),
            defaulted_member("parts", &Probe::parts, list_reader(part)),
        });
  }();
  return reader;
}

// Reads raw text, so failures carry "at line L column C".
std::string text_error(std::string_view text) {
  auto read = read_json_text(text, probe_reader());
  return read ? "(read)" : read.error().text();
}

std::string value_error(std::string_view text) {
  // `Json::parse` throws on bad syntax, so only texts that are valid JSON may be passed here.
  auto read = read_json_value(Json::parse(text), probe_reader());
  return read ? "(read)" : read.error().text();
}

// Columns count from 1 at the offending byte, or give the bytes consumed on the line at end of
// input. For example, `{"text" "a"}` fails at byte 9, the second quote, "" fails at column 0, and
// a leading byte order mark is not skipped.
TEST(JsonReaderTest, SyntaxErrorsSayWhereTheTextStopsMakingSense) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n\t", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{\"text\":\"a\"}", "expected value at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"text")", "EOF while parsing an object at line 1 column 7"},
      {R"({"text" "a"})", "expected `:` at line 1 column 9"},
      {R"({"text":)", "EOF while parsing a value at line 1 column 8"},
      {R"({"text":"a",})", "trailing comma at line 1 column 13"},
      {R"({"text":"a" "x":1})", "expected `,` or `}` at line 1 column 13"},
      {R"({"text":"a",1:2})", "key must be a string at line 1 column 13"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"text":"a","x":[1 2]})", "expected `,` or `]` at line 1 column 20"},
      {R"({"text":"a","x":[1,]})", "trailing comma at line 1 column 20"},
      {R"({"text":"a","x":[1)", "EOF while parsing a list at line 1 column 18"},
      {R"({"text":"a","x":nul})", "expected ident at line 1 column 20"},
      {R"({"text":"a","x":tru)", "EOF while parsing a value at line 1 column 19"},
      {R"({"text":"a","x":@})", "expected value at line 1 column 17"},
      {R"({"text":"ab)", "EOF while parsing a string at line 1 column 11"},
      {R"({"text":"a\qb"})", "invalid escape at line 1 column 12"},
      {"{\"text\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"text":"\u12"})", "invalid escape at line 1 column 15"},
      {R"({"text":"\u12)", "EOF while parsing a string at line 1 column 13"},
      {R"({"text":"a","x":01})", "invalid number at line 1 column 18"},
      {R"({"text":"a","x":-})", "invalid number at line 1 column 18"},
      {R"({"text":"a","x":1.})", "invalid number at line 1 column 19"},
      {R"({"text":"a","x":1e+})", "invalid number at line 1 column 20"},
      {R"({"text":"a"} x)", "trailing characters at line 1 column 14"},
      {R"({"text":"a"}})", "trailing characters at line 1 column 13"},
      {"{\"text\":\"a\",\n\"x\":\n[1,\n2\n3]}", "expected `,` or `]` at line 5 column 1"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(text_error(text), message) << text;
  }
}

// The reader checks values as it reaches them, so a type error earlier in the text is reported
// instead of a later syntax error or trailing characters.
TEST(JsonReaderTest, FirstFailureInTextOrderWins) {
  // A wrong value before a syntax error is what the reader meets first.
  EXPECT_EQ(text_error(R"({"text":5,)"),
            "invalid type: integer `5`, expected a string at line 1 column 9");
  EXPECT_EQ(text_error(R"({"text":"a","shade":nul)"), "expected value at line 1 column 21");
  EXPECT_EQ(text_error(R"({"text":"a","small":"x"} trailing)"),
            "invalid type: string \"x\", expected u32 at line 1 column 23");
  // Keys are looked at before their values.
  EXPECT_EQ(text_error(R"({"text":"a","text")"), "duplicate field `text` at line 1 column 18");
  // A missing member is only known at the closing brace.
  EXPECT_EQ(text_error(R"({"flag":true)"), "EOF while parsing an object at line 1 column 12");
}

// The object plus 126 arrays reads. The object plus 127 arrays fails at byte 143, the 127th '[':
// the 16-byte prefix plus 127.
TEST(JsonReaderTest, NestingDepthIsLimited) {
  // The object around the value is one level of the limit.
  const std::string ok =
      R"({"text":"a","x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_EQ(text_error(ok), "(read)");
  const std::string deep =
      R"({"text":"a","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(text_error(deep), "recursion limit exceeded at line 1 column 143");

  // An already-parsed value may be deeper; unknown members are not looked into.
  Json value =
      Json::parse(R"({"text":"a","x":)" + std::string(5000, '[') + std::string(5000, ']') + "}");
  // The value is nested 5000 deep under the unknown member "x", yet it reads, because the
  // parsed-value path never walks into members it does not know.
  EXPECT_TRUE(read_json_value(value, probe_reader()));
}

// Bad escapes, invalid UTF-8 and out-of-range numbers fail only in known members. The same faults
// under the unknown "x" are skipped and the read succeeds.
TEST(JsonReaderTest, UnusableTextsFailOnlyWhenTheyAreRead) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"text":"\ud800"})", "unexpected end of hex escape at line 1 column 16"},
      {R"({"text":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
      {R"({"text":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 21"},
      {"{\"text\":\"\xff\"}", "invalid unicode code point at line 1 column 11"},
      {"{\"te\xffxt\":\"a\"}", "invalid unicode code point at line 1 column 8"},
      {R"({"text":"a","small":1e400})", "number out of range at line 1 column 25"},
      {R"({"text":"a","x":"\ud800"})", "(read)"},
      {"{\"text\":\"a\",\"x\":[\"\xff\"]}", "(read)"},
      {R"({"text":"a","x":-1e400})", "(read)"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(text_error(text), message) << text;
  }
  // A surrogate pair decodes to one code point, and `\/` decodes to a plain slash.
  auto pair = read_json_text(R"({"text":"\ud83d\ude00\u00e9\/"})", probe_reader());
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->text, "😀é/");
}

TEST(JsonReaderTest, MessageShapesForTextsAndParsedValues) {
  struct Case {
    std::string json;
    std::string in_text;
    // Left empty where a parsed value cannot show the case: a parsed object keeps only one of the
    // duplicate keys, and `Json::parse` would throw on the syntax error.
    std::optional<std::string> in_value;  // the same value already parsed
  };
  // The parsed path sometimes sees a different shape. 2^64 arrives as the double
  // 1.8446744073709552e19, and the text path stops at the first byte an enum or struct cannot
  // take. The last case shows that -0 reads as u32 and that a repeated unknown member is not a
  // duplicate.
  const Case cases[] = {
      {R"({})", "missing field `text` at line 1 column 2", "missing field `text`"},
      {R"({"text":"a","text":"b"})", "duplicate field `text` at line 1 column 18", std::nullopt},
      {R"({"text":5})", "invalid type: integer `5`, expected a string at line 1 column 9",
       "invalid type: integer `5`, expected a string"},
      {R"({"text":"a","flag":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 24",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"text":"a","small":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 30",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"text":"a","small":-3})",
       "invalid value: integer `-3`, expected u32 at line 1 column 22",
       "invalid value: integer `-3`, expected u32"},
      {R"({"text":"a","small":2.5})",
       "invalid type: floating point `2.5`, expected u32 at line 1 column 23",
       "invalid type: floating point `2.5`, expected u32"},
      {R"({"text":"a","big":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 38",
       // A parsed value cannot hold that integer; it arrives as a double.
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"text":"a","shade":"dim"})",
       "unknown variant `dim`, expected `light` or `dark` at line 1 column 25",
       "unknown variant `dim`, expected `light` or `dark`"},
      {R"({"text":"a","shade":{"dim":null}})",
       "unknown variant `dim`, expected `light` or `dark` at line 1 column 26",
       "unknown variant `dim`, expected `light` or `dark`"},
      {R"({"text":"a","shade":{}})", "expected value at line 1 column 22",
       "invalid length 0, expected map with a single key"},
      {R"({"text":"a","shade":{"dark":null,"light":null}})", "expected value at line 1 column 32",
       "invalid length 2, expected map with a single key"},
      {R"({"text":"a","shade":{"dark":0}})",
       "invalid type: integer `0`, expected unit at line 1 column 29",
       "invalid type: integer `0`, expected unit"},
      {R"({"text":"a","shade":true})", "expected value at line 1 column 21",
       "invalid type: boolean `true`, expected string or map"},
      {R"({"text":"a","part":[]})",
       "invalid length 0, expected struct Part with 2 elements at line 1 column 21",
       "invalid length 0, expected struct Part with 2 elements"},
      {R"({"text":"a","part":["n",1,2]})", "trailing characters at line 1 column 27",
       "invalid length 3, expected fewer elements in array"},
      {R"({"text":"a","part":["n",1 2]})", "trailing characters at line 1 column 27", std::nullopt},
      {R"({"text":"a","part":"x"})",
       "invalid type: string \"x\", expected struct Part at line 1 column 22",
       "invalid type: string \"x\", expected struct Part"},
      {R"({"text":"a","parts":{}})", "invalid type: map, expected a sequence at line 1 column 20",
       "invalid type: map, expected a sequence"},
      {R"({"text":"a","parts":[{"name":"n"},{"count":1}]})",
       "missing field `name` at line 1 column 45", "missing field `name`"},
      {R"(5)", "invalid type: integer `5`, expected struct Probe at line 1 column 1",
       "invalid type: integer `5`, expected struct Probe"},
      {R"([])", "invalid length 0, expected struct Probe with 7 elements at line 1 column 2",
       "invalid length 0, expected struct Probe with 7 elements"},
      {R"({"text":"a","small":-0,"x":{"deep":[1,{"y":null}]},"x":3})", "(read)", "(read)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_error(c.json), c.in_text) << c.json;
    if (c.in_value) {
      EXPECT_EQ(value_error(c.json), *c.in_value) << c.json;
    }
  }
}

// Both forms, each through both read paths, must fill the same record. Object members may come in
// any order, and a nested `Part` may be an object or an array, with "count" taking its default
// when left out.
TEST(JsonReaderTest, ReadsEveryFormIntoTheRecord) {
  const char* const forms[] = {
      R"({"parts":[{"name":"p","count":2},{"name":"q"}],"shade":{"dark":null},"text":"t",
          "flag":true,"small":4294967295,"big":18446744073709551615,"part":["n"]})",
      R"(["t",true,4294967295,18446744073709551615,"dark",{"name":"n"},
          [["p",2],{"name":"q","count":7}]])",
  };
  for (const char* json : forms) {
    for (bool parsed : {false, true}) {
      auto read = parsed ? read_json_value(Json::parse(json), probe_reader())
                         : read_json_text(json, probe_reader());
      ASSERT_TRUE(read) << json << " " << read.error().text();
      EXPECT_EQ(read->text, "t");
      EXPECT_TRUE(read->flag);
      EXPECT_EQ(read->small, 4294967295u);
      EXPECT_EQ(read->big, 18446744073709551615u);
      EXPECT_EQ(read->shade, Shade::Dark);
      EXPECT_EQ(read->part, (Part{"n", 7}));
      EXPECT_EQ(read->parts, (std::vector<Part>{{"p", 2}, {"q", 7}}));
    }
  }
  // An array shorter than the member list leaves the trailing members at their defaults. Only the
  // required "text" must be present.
  auto defaults = read_json_text(R"(["t"])", probe_reader());
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->part, Part{});
  EXPECT_TRUE(defaults->parts.empty());
}

// `text_position` maps a byte offset to a 1-based line and a 0-based byte column. An offset past
// the end clamps to the last byte, so 99 gives {2,2}.
TEST(JsonReaderTest, PositionsCountLinesAndBytes) {
  EXPECT_EQ(text_position("ab\ncd", 0), (TextPosition{1, 0}));
  EXPECT_EQ(text_position("ab\ncd", 2), (TextPosition{1, 2}));
  EXPECT_EQ(text_position("ab\ncd", 3), (TextPosition{2, 0}));
  EXPECT_EQ(text_position("ab\ncd", 99), (TextPosition{2, 2}));
  // Columns count bytes, so text before the failure on its line moves it by its size.
  EXPECT_EQ(text_error("{\"text\":\"日\",\"flag\":1}"),
            "invalid type: integer `1`, expected a boolean at line 1 column 22");
}

}  // namespace
}  // namespace hearthkin
