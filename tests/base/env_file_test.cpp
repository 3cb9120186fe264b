// An environment file read as systemd reads one: what the service is given
// is what a diagnosis of its settings must see.

#include "base/env_file.hpp"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(EnvFile, ReadsAsSystemdDoes) {
  struct Case {
    const char* name;
    std::string text;
    EnvValues values;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"comments and blank lines",
       "# a comment\n; another\n\n   \n  # indented\nA=1\n",
       {{"A", "1"}},
       {}},
      {"blanks before the name, around = and after the value go; inner ones stay",
       "  A = one  two \t\n\tB=2\n",
       {{"A", "one  two"}, {"B", "2"}},
       {}},
      {"an empty value", "A=\nB=''\nC=\"\"\n", {{"A", ""}, {"B", ""}, {"C", ""}}, {}},
      {"a later assignment wins", "A=1\nA=2\n", {{"A", "2"}}, {}},
      {"Windows line ends and no final line end", "A=1\r\nB=2", {{"A", "1"}, {"B", "2"}}, {}},
      {"= and # inside a value are the value's",
       "A=b=c # not a comment\n",
       {{"A", "b=c # not a comment"}},
       {}},
      {"single quotes: taken as they are", R"(A='x \n $y "z"')", {{"A", R"(x \n $y "z")"}}, {}},
      {"double quotes: \\\" \\\\ \\` \\$ escape, any other backslash stays",
       R"(A="a\"b\\c\`d\$e\qf")",
       {{"A", R"(a"b\c`d$e\qf)"}},
       {}},
      {"quoted values span lines",
       "A='one\ntwo'\nB=\"x\ny\"\nC=3\n",
       {{"A", "one\ntwo"}, {"B", "x\ny"}, {"C", "3"}},
       {}},
      {"blanks inside quotes stay", "A=\"  padded  \"\n", {{"A", "  padded  "}}, {}},
      {"a closing quote, then more of the value",
       "A=\"x\" y\nB='a'\"b\"c\n",
       {{"A", "xy"}, {"B", "abc"}},
       {}},
      {"quotes after the value's first character are its own",
       "A=a \"b\" c'd'\n",
       {{"A", "a \"b\" c'd'"}},
       {}},
      {"unquoted: a backslash keeps the next character",
       R"(A=a\ b\\c\"d\#)",
       {{"A", R"(a b\c"d#)"}},
       {}},
      {"an escaped blank at the end stays", "A=x\\ \nB=y\n", {{"A", "x "}, {"B", "y"}}, {}},
      {"a backslash at the line's end joins the next line",
       "A=one\\\ntwo\nB=2\n",
       {{"A", "onetwo"}, {"B", "2"}},
       {}},
      {"the same inside double quotes", "A=\"one\\\ntwo\"\n", {{"A", "onetwo"}}, {}},
      {"a comment ends at its line even after a backslash", "# c \\\nA=1\n", {{"A", "1"}}, {}},
      {"a line without = is set aside, and the rest read",
       "A=1\njust words\nB=2\n",
       {{"A", "1"}, {"B", "2"}},
       {"line 2: set aside: no \"=\" in it"}},
      {"names that are not a variable's",
       "A B=1\n1X=2\nC-D=3\n=4\nE=5\n",
       {{"E", "5"}},
       {"line 1: set aside: \"A B\" is not a variable's name",
        "line 2: set aside: \"1X\" is not a variable's name",
        "line 3: set aside: \"C-D\" is not a variable's name",
        "line 4: set aside: \"\" is not a variable's name"}},
      {"the last line without =", "A=1\nB", {{"A", "1"}}, {"line 2: set aside: no \"=\" in it"}},
      {"a quote left open runs to the end, with a problem",
       "A=1\nB=\"open\nC=2\n",
       {{"A", "1"}, {"B", "open\nC=2\n"}},
       {"line 2: a quote is not closed: the value runs to the end of the file"}},
      {"lines are counted across a quoted value",
       "A='x\ny'\nnope\n",
       {{"A", "x\ny"}},
       {"line 3: set aside: no \"=\" in it"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvFile got = parseEnvFile(c.text);
    EXPECT_EQ(got.values, c.values);
    EXPECT_EQ(got.problems, c.problems);
  }
}

}  // namespace
}  // namespace tw
