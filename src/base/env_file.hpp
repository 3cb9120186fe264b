#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// NAME -> value, each name once.
using EnvValues = std::map<std::string, std::string, std::less<>>;

// What an environment file assigns, and the lines that assign nothing.
struct EnvFile {
  // A name assigned twice keeps its last value.
  EnvValues values;
  // "line 3: ...": what was set aside, and why; never a value, since a
  // line that is not understood may still hold a secret.
  std::vector<std::string> problems;
};

// Reads an environment file as systemd reads an EnvironmentFile: NAME=value
// assignments, one a line; blank lines and lines that start with # or ; are
// comments; whitespace before the name, around the = and at the end of an
// unquoted value is dropped. An unquoted value takes backslash escapes (a
// backslash keeps the next character, and one at the end of the line joins
// the next line); a value in single quotes is taken as it is, and one in
// double quotes takes \" \\ \` \$ and a line's end after a backslash, keeping
// any other backslash; quoted values may span lines and be followed by more
// of the value. A line without = or with a name that is not a variable's is
// set aside with a problem; a quote left open runs to the end of the file,
// as systemd takes it, with a problem.
EnvFile parseEnvFile(std::string_view text);

}  // namespace tw
