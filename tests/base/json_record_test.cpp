#include "base/json_record.hpp"

#include <gtest/gtest.h>

namespace tw::json {
namespace {

// A record with every shape and rule a table can give a field.
struct Inner {
  std::string Name;
  std::int64_t N = 0;
};

struct Outer {
  std::string S;
  std::int64_t N = 0;
  bool B = false;
  std::vector<std::string> List;
  std::optional<std::vector<std::string>> Maybe;
  std::string Raw;
  Inner One;
  std::vector<Inner> Many;
  Inner Opt;
};

constexpr auto kInner = record<Inner>("inner").field("name", &Inner::Name).field("n", &Inner::N);

constexpr auto kOuter = record<Outer>("outer")
                            .field("s", &Outer::S)
                            .field("n", &Outer::N, omitEmpty)
                            .field("b", &Outer::B, omitEmpty)
                            .field("list", &Outer::List)
                            .field("maybe", &Outer::Maybe)
                            .field("raw", &Outer::Raw, rawValue, omitEmpty)
                            .field("one", &Outer::One, object(kInner))
                            .field("many", &Outer::Many, objectList(kInner))
                            .field("opt", &Outer::Opt, object(kInner), omitEmpty);

static_assert(decltype(kOuter)::kCanFail, "a raw value can fail to write");
static_assert(!decltype(kInner)::kCanFail, "plain values cannot");

std::string encoded(const Outer& r) {
  std::string out;
  EXPECT_FALSE(encodeRecord(out, kOuter, r));
  return out;
}

Outer filled() {
  Outer r;
  r.S = "<s>";
  r.N = -7;
  r.B = true;
  r.List = {"a", "b"};
  r.Maybe = std::vector<std::string>{};
  r.Raw = R"( { "k" : [1, 2.50] } )";
  r.One = {.Name = "one", .N = 1};
  r.Many = {{.Name = "x", .N = 2}, {}};
  r.Opt = {.Name = "", .N = 3};
  return r;
}

TEST(JsonRecord, WritesFieldsInTableOrderByTheirRules) {
  EXPECT_EQ(encoded(filled()),
            R"({"s":"\u003cs\u003e","n":-7,"b":true,"list":["a","b"],"maybe":[],)"
            R"("raw":{"k":[1,2.50]},"one":{"name":"one","n":1},)"
            R"("many":[{"name":"x","n":2},{"name":"","n":0}],"opt":{"name":"","n":3}})");
  // Empty values: the omitted ones go, the rest are written as empty, an
  // absent optional as null, and a nested record in full.
  EXPECT_EQ(encoded(Outer{}),
            R"({"s":"","list":[],"maybe":null,"one":{"name":"","n":0},"many":[]})");
}

TEST(JsonRecord, NestedRecordIsOmittedOnlyWhenEveryFieldIsEmpty) {
  Outer r;
  r.Opt.Name = "x";
  EXPECT_NE(encoded(r).find(R"("opt":{"name":"x","n":0})"), std::string::npos);
  r.Opt = {.Name = "", .N = 1};
  EXPECT_NE(encoded(r).find(R"("opt":{"name":"","n":1})"), std::string::npos);
  r.Opt = {};
  EXPECT_EQ(encoded(r).find("opt"), std::string::npos);
}

TEST(JsonRecord, ReadsBackWhatItWrote) {
  Outer want = filled();
  auto got = decodeRecord(encoded(want), kOuter);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->S, want.S);
  EXPECT_EQ(got->N, want.N);
  EXPECT_EQ(got->B, want.B);
  EXPECT_EQ(got->List, want.List);
  EXPECT_EQ(got->Maybe, want.Maybe);
  EXPECT_EQ(got->Raw, R"({"k":[1,2.50]})");  // as it stood in the compact text
  EXPECT_EQ(got->One.Name, "one");
  ASSERT_EQ(got->Many.size(), 2u);
  EXPECT_EQ(got->Many[0].Name, "x");
  EXPECT_EQ(got->Many[1].N, 0);
  EXPECT_EQ(got->Opt.N, 3);
}

TEST(JsonRecord, NullsDuplicatesAndUnknownMembers) {
  auto r = decodeRecord(
      R"({"s":"first","s":"last","raw":{"a":1},"raw":null,"maybe":["x"],"maybe":null,)"
      R"("one":{"name":"kept"},"one":null,"many":[null,{"name":"b"}],"n":null,"other":[{}]})",
      kOuter);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->S, "last");
  EXPECT_EQ(r->Raw, "");  // a null raw value clears an earlier one
  EXPECT_FALSE(r->Maybe);
  EXPECT_EQ(r->One.Name, "kept");  // a null record leaves it as it was
  ASSERT_EQ(r->Many.size(), 2u);
  EXPECT_EQ(r->Many[0].Name, "");
  EXPECT_EQ(r->Many[1].Name, "b");
  EXPECT_EQ(r->N, 0);
}

struct ErrorCase {
  std::string text;
  std::string error;
};

TEST(JsonRecord, ErrorsNameTheMemberAtEachLevel) {
  const std::vector<ErrorCase> cases = {
      {R"({"one":{"n":"x"}})",
       R"(json: member "one": json: member "n": cannot decode string as int64)"},
      {R"({"one":"x"})", R"(json: member "one": cannot decode string as inner)"},
      {R"({"many":{}})", R"(json: member "many": cannot decode object as list of inners)"},
      {R"({"many":[{},5]})", R"(json: member "many": cannot decode number as inner)"},
      {R"({"many":[{"n":1.5}]})",
       R"(json: member "many": json: member "n": cannot decode number 1.5 as int64)"},
      {R"({"maybe":[1]})", R"(json: member "maybe": cannot decode number as string)"},
      {R"(["s"])", "json: cannot decode array as object"},
  };
  for (const auto& c : cases) {
    auto r = decodeRecord(c.text, kOuter);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

TEST(JsonRecord, RawValueThatDoesNotWriteAppendsNothing) {
  Outer r = filled();
  r.Raw = "{\"a\":";
  std::string out = "keep";
  EXPECT_TRUE(encodeRecord(out, kOuter, r));
  EXPECT_EQ(out, "keep");
}

struct Command {
  std::string Cmd;
  std::string Exact;
};

constexpr auto kCommand =
    record<Command>("command").field("cmd", &Command::Cmd, anyCase).field("exact", &Command::Exact);

TEST(JsonRecord, AnyCaseKeysFoldAsciiLettersOnly) {
  auto r = decodeRecord(R"({"CMD":"a","cMd":"b","cmd ":"c","EXACT":"d","exact":"e"})", kCommand);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Cmd, "b");
  EXPECT_EQ(r->Exact, "e");
  EXPECT_EQ(decodeRecord(R"({"EXACT":"d"})", kCommand)->Exact, "");
  std::string out;
  encodeRecord(out, kCommand, Command{.Cmd = "x", .Exact = "y"});
  EXPECT_EQ(out, R"({"cmd":"x","exact":"y"})");
}

TEST(JsonRecord, LenientDecodingKeepsWhatDecodes) {
  Outer r;
  r.S = "before";
  decodeLenient(R"({"s":5,"n":7,"one":"x","list":["a"],"many":[1]})", kOuter, r);
  EXPECT_EQ(r.S, "before");
  EXPECT_EQ(r.N, 7);
  EXPECT_EQ(r.List, std::vector<std::string>{"a"});
  EXPECT_TRUE(r.Many.empty());
  decodeLenient(R"(["s","x"])", kOuter, r);
  EXPECT_EQ(r.S, "before");
}

}  // namespace
}  // namespace tw::json
