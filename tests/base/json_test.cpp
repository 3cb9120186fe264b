#include "base/json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

namespace tw::json {
namespace {

struct ValidityCase {
  std::string text;
  bool valid;
};

TEST(JsonParse, AcceptsJsonAndRefusesTheRest) {
  const std::vector<ValidityCase> cases = {
      {"{}", true},
      {" \t\r\n{ \"a\" : [1, -0, 0.5, 1e3, -2E-2, true, false, null, \"x\"] } \n", true},
      {"\"\\u00e9\\ud83d\\ude00\\n\\/\"", true},
      {"\"\xc3\xa9\xe2\x80\xa8\"", true},  // é and U+2028 raw
      {"123", true},
      {"", false},
      {"   ", false},
      {"{", false},
      {"{\"a\":1,}", false},
      {"[1,]", false},
      {"{\"a\" 1}", false},
      {"{a:1}", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"-", false},
      {"1e", false},
      {"+1", false},
      {"tru", false},
      {"nul", false},
      {"\"unterminated", false},
      {"\"tab\there\"", false},          // raw control character
      {"\"\\x41\"", false},              // not a JSON escape
      {"\"\\u12G4\"", false},
      {"\"\xff\"", false},               // invalid UTF-8
      {"\"\xc0\xaf\"", false},           // overlong
      {"\"\xed\xa0\x80\"", false},       // UTF-8-encoded surrogate
      {"{} {}", false},
      {"[1] x", false},
      {"{\"a\":1}}", false},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    EXPECT_EQ(r.has_value(), c.valid) << c.text << (r ? "" : " -> " + r.error().message());
  }
}

TEST(JsonParse, NestingIsCappedWithoutExhaustingTheStack) {
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(ok));
  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  auto r = parse(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("nesting"), std::string::npos);
  // A million unclosed brackets: an error, not a crash.
  EXPECT_FALSE(parse(std::string(1'000'000, '[')));
}

struct CompactCase {
  std::string in;
  std::string out;
};

TEST(JsonCompact, RemovesSpaceEscapesHtmlKeepsTheRest) {
  const std::vector<CompactCase> cases = {
      {" { \"a\" : 1 , \"b\" : [ true , null ] } ", R"({"a":1,"b":[true,null]})"},
      {R"({"html":"<b>&</b>"})", R"({"html":"\u003cb\u003e\u0026\u003c/b\u003e"})"},
      {"\"\xe2\x80\xa8|\xe2\x80\xa9\"", R"("\u2028|\u2029")"},
      // Numbers and existing escapes stay exactly as they stood.
      {R"([1.50, 1E+2, -0, 12345678901234567890123])", R"([1.50,1E+2,-0,12345678901234567890123])"},
      {R"("\u00e9 \n \/ é")", R"("\u00e9 \n \/ é")"},
      {R"({"b":2,"a":1})", R"({"b":2,"a":1})"},  // member order kept
      {"\"a  b\"", "\"a  b\""},                  // space inside strings kept
  };
  for (const auto& c : cases) {
    std::string out = "prefix";
    ASSERT_FALSE(appendCompact(out, c.in)) << c.in;
    EXPECT_EQ(out, "prefix" + c.out);
  }
}

TEST(JsonCompact, InvalidInputAppendsNothing) {
  for (std::string bad : {"{\"a\":", "not json", "{\"a\":1} trailing", ""}) {
    std::string out = "keep";
    EXPECT_TRUE(appendCompact(out, bad)) << bad;
    EXPECT_EQ(out, "keep");
  }
}

struct StringCase {
  std::string in;
  std::string out;
};

TEST(JsonWriter, StringsUseStandardAndHtmlSafeEscapes) {
  const std::vector<StringCase> cases = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"<script>&", R"("\u003cscript\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff byte", R"("bad\ufffd byte")"},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendString(out, c.in);
    EXPECT_EQ(out, c.out);
    // Whatever goes in, what comes out is JSON another parser reads back.
    EXPECT_TRUE(nlohmann::json::accept(out)) << out;
  }
}

TEST(JsonWriter, BuildsCompactObjectsInWrittenOrder) {
  std::string out;
  Writer w(out);
  w.beginObject()
      .key("z").integer(INT64_MIN)
      .key("a").beginArray().boolean(true).null().string("s").endArray()
      .key("e").beginObject().endObject()
      .key("l").stringList({"x", "y"})
      .key("r");
  ASSERT_FALSE(w.raw(" { \"k\" : \"<\" } "));
  w.endObject();
  EXPECT_EQ(out, R"({"z":-9223372036854775808,"a":[true,null,"s"],"e":{},"l":["x","y"],"r":{"k":"\u003c"}})");
}

TEST(JsonWriter, RawValueFailureLeavesOutputUntouched) {
  std::string out;
  Writer w(out);
  w.beginObject().key("a").integer(1).key("b");
  std::string before = out;
  EXPECT_TRUE(w.raw("{broken"));
  EXPECT_EQ(out, before);
}

struct Record {
  std::string s = "unset";
  std::int64_t n = -1;
  bool b = false;
  std::optional<std::vector<std::string>> list;
  std::string_view raw;
};

Result<Record> decodeRecord(std::string_view text) {
  Record r;
  Error err = decodeObject(text, [&](std::string_view key, const Raw& v) -> Error {
    if (key == "s") return decode(v, r.s);
    if (key == "n") return decode(v, r.n);
    if (key == "b") return decode(v, r.b);
    if (key == "list") return decode(v, r.list);
    if (key == "raw") return decode(v, r.raw);
    return {};
  });
  if (err) return Unexpected(err);
  return r;
}

TEST(JsonDecode, MissingAndNullLeaveDefaults) {
  auto r = decodeRecord(R"({"s":null,"n":null,"b":null,"list":null,"raw":null,"other":{"x":[1]}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->s, "unset");
  EXPECT_EQ(r->n, -1);
  EXPECT_FALSE(r->b);
  EXPECT_FALSE(r->list);
  EXPECT_TRUE(r->raw.empty());
}

TEST(JsonDecode, ValuesAndEscapes) {
  auto r = decodeRecord(
      R"({"s":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\ud800x","n":-9223372036854775808,"b":true,)"
      R"("list":[],"raw":  {"k" : [1, 2]}  })");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->s, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbdx");
  EXPECT_EQ(r->n, INT64_MIN);
  EXPECT_TRUE(r->b);
  ASSERT_TRUE(r->list);
  EXPECT_TRUE(r->list->empty());
  EXPECT_EQ(r->raw, R"({"k" : [1, 2]})");  // raw bytes exactly as they stood
}

TEST(JsonDecode, EscapedKeysAndLastDuplicateWin) {
  auto r = decodeRecord(R"({"\u0073":"first","s":"second","n":1,"n":2})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->s, "second");
  EXPECT_EQ(r->n, 2);
}

TEST(JsonDecode, WrongTypesAndBadNumbersFailTheRecord) {
  const std::vector<std::string> bad = {
      R"({"s":1})",
      R"({"n":"1"})",
      R"({"n":1.0})",
      R"({"n":1e3})",
      R"({"n":9223372036854775808})",
      R"({"n":-9223372036854775809})",
      R"({"b":"true"})",
      R"({"b":0})",
      R"({"list":"x"})",
      R"({"list":[1]})",
      R"([])",
      R"(null)",
      R"("str")",
      R"({"s":"x"} extra)",
      R"({"s":"x",})",
  };
  for (const auto& text : bad) {
    EXPECT_FALSE(decodeRecord(text)) << text;
  }
  auto r = decodeRecord(R"({"n":"1"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(json: member "n": cannot decode string as int64)");
}

TEST(JsonDecode, InvalidJsonAfterTheUsedMembersStillFails) {
  // Validation covers the whole text, not only the members read.
  EXPECT_FALSE(decodeRecord(R"({"s":"ok","other":[1,2,})"));
  EXPECT_FALSE(decodeRecord("{\"s\":\"ok\",\"other\":\"\xff\"}"));
}

TEST(JsonCursor, WalksArrayElements) {
  Cursor r(R"( [ {"name":"a"} , 2 , "x" ] )", Kind::array);
  std::vector<std::string> seen;
  while (r.next()) seen.emplace_back(r.value().text);
  EXPECT_FALSE(r.error());
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"name":"a"})", "2", R"("x")"}));
  Cursor bad("[1 2]", Kind::array);
  while (bad.next()) {
  }
  EXPECT_TRUE(bad.error());
}

struct CursorCase {
  std::string text;
  Kind container;
  int visited;
  std::string error;
};

// One cursor walks both containers; the texts of its errors are the ones
// the object and array readers it replaced gave.
TEST(JsonCursor, ErrorsForEitherContainer) {
  const std::vector<CursorCase> cases = {
      {"[1]", Kind::object, 0, "json: cannot decode array as object"},
      {"{}", Kind::array, 0, "json: cannot decode object as array"},
      {"x", Kind::array, 0, "json: invalid character 'x' at offset 0"},
      {"", Kind::array, 0, "json: unexpected end of input"},
      {" [ ] x", Kind::array, 0, "json: invalid character 'x' after top-level value at offset 5"},
      {"{} x", Kind::object, 0, "json: invalid character 'x' after top-level value at offset 3"},
      {"[1,2] ,", Kind::array, 2, "json: invalid character ',' after top-level value at offset 6"},
      {"{\"a\":1 x", Kind::object, 1, "json: invalid character 'x' at offset 7"},
      {R"({"a\u0062":1,"c":[]})", Kind::object, 2, ""},
  };
  for (const auto& c : cases) {
    Cursor cursor(c.text, c.container);
    int visited = 0;
    while (cursor.next()) ++visited;
    EXPECT_EQ(visited, c.visited) << c.text;
    EXPECT_EQ(cursor.error().message(), c.error) << c.text;
  }
  Cursor keys(R"({"a\u0062":1})", Kind::object);
  ASSERT_TRUE(keys.next());
  EXPECT_EQ(keys.key(), "ab");
}

// Our validator and an independent parser agree on what is JSON, over many
// random mutations of valid documents. nlohmann refuses lone surrogate
// escapes, which JSON's grammar allows, so those are kept out.
TEST(JsonParse, AgreesWithAnIndependentParserOnMutatedInput) {
  const std::vector<std::string> seeds = {
      R"({"t":"req","id":"r1","op":"chat","stream":true,"payload":{"model":"llama3","messages":[{"role":"user","content":"hi <b>"}]}})",
      R"({"model":"m","created_at":"2024-01-01T00:00:00Z","message":{"content":"é"},"done":true,"eval_count":12,"total_duration":1.5e9})",
      R"([[],{},"",0,-1.25e-3,true,false,null])",
  };
  const std::string alphabet = "{}[]\",:\\ 0123456789-+.eEtrufalsn\x01\xc3\xa9\xff";
  std::mt19937 rng(12345);
  int checked = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string s = seeds[i % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < edits; ++k) {
      std::size_t pos = rng() % (s.size() + 1);
      switch (rng() % 3) {
        case 0: if (pos < s.size()) s.erase(pos, 1); break;
        case 1: s.insert(pos, 1, alphabet[rng() % alphabet.size()]); break;
        default: if (pos < s.size()) s[pos] = alphabet[rng() % alphabet.size()];
      }
    }
    if (s.find("\\u") != std::string::npos) continue;
    bool ours = parse(s).has_value();
    bool theirs = nlohmann::json::accept(s);
    ASSERT_EQ(ours, theirs) << s;
    ++checked;
  }
  EXPECT_GT(checked, 10000);
}

}  // namespace
}  // namespace tw::json
