#include "base/env_file.hpp"

#include <fmt/format.h>

#include <cctype>

#include "base/text.hpp"

namespace tw {

namespace {

bool isNewline(char c) { return c == '\n' || c == '\r'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A name the shell and systemd accept: letters, digits and _, not starting
// with a digit.
bool isVariableName(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

class Parser {
 public:
  EnvFile run(std::string_view text) {
    for (char c : text) {
      step(c);
      if (c == '\n') ++line_;
    }
    finish();
    return std::move(out_);
  }

 private:
  enum class State {
    preKey,
    key,
    comment,
    preValue,
    value,
    valueEscape,
    single,
    dbl,
    dblEscape,
  };

  void step(char c) {
    switch (state_) {
      case State::preKey:
        if (isNewline(c) || isBlank(c)) return;
        if (c == '#' || c == ';') {
          state_ = State::comment;
          return;
        }
        keyLine_ = line_;
        key_.clear();
        state_ = State::key;
        return step(c);
      case State::key:
        if (isNewline(c)) {
          problem(keyLine_, "set aside: no \"=\" in it");
          state_ = State::preKey;
        } else if (c == '=') {
          value_.clear();
          kept_ = 0;
          state_ = State::preValue;
        } else {
          key_ += c;
        }
        return;
      case State::comment:
        if (isNewline(c)) state_ = State::preKey;
        return;
      case State::preValue:
        if (isNewline(c)) return assign();
        if (isBlank(c)) return;
        if (c == '\'') {
          state_ = State::single;
        } else if (c == '"') {
          state_ = State::dbl;
        } else if (c == '\\') {
          state_ = State::valueEscape;
        } else {
          keep(c);
          state_ = State::value;
        }
        return;
      case State::value:
        if (isNewline(c)) return assign();
        if (c == '\\') {
          state_ = State::valueEscape;
        } else if (isBlank(c)) {
          // Kept only if more of the value follows on the line.
          value_ += c;
        } else {
          keep(c);
        }
        return;
      case State::valueEscape:
        // A backslash at the line's end joins the next line; before any
        // other character it keeps that character, blanks included.
        if (!isNewline(c)) keep(c);
        state_ = State::value;
        return;
      case State::single:
        if (c == '\'') {
          state_ = State::preValue;
        } else {
          keep(c);
        }
        return;
      case State::dbl:
        if (c == '"') {
          state_ = State::preValue;
        } else if (c == '\\') {
          state_ = State::dblEscape;
        } else {
          keep(c);
        }
        return;
      case State::dblEscape:
        if (c == '"' || c == '\\' || c == '`' || c == '$') {
          keep(c);
        } else if (!isNewline(c)) {
          keep('\\');
          keep(c);
        }
        state_ = State::dbl;
        return;
    }
  }

  void finish() {
    switch (state_) {
      case State::key:
        problem(keyLine_, "set aside: no \"=\" in it");
        break;
      case State::single:
      case State::dbl:
      case State::dblEscape:
        problem(keyLine_, "a quote is not closed: the value runs to the end of the file");
        assign();
        break;
      case State::preValue:
      case State::value:
      case State::valueEscape:
        assign();
        break;
      case State::preKey:
      case State::comment:
        break;
    }
  }

  // A character of the value that stays even at the value's end.
  void keep(char c) {
    value_ += c;
    kept_ = value_.size();
  }

  void assign() {
    state_ = State::preKey;
    // Blanks at the end of an unquoted value go, unless escaped.
    value_.resize(kept_);
    const std::string_view name = trimSpace(key_);
    if (!isVariableName(name)) {
      problem(keyLine_, fmt::format("set aside: {} is not a variable's name", quote(name)));
      return;
    }
    out_.values[std::string(name)] = value_;
  }

  void problem(int line, std::string_view what) {
    out_.problems.push_back(fmt::format("line {}: {}", line, what));
  }

  State state_ = State::preKey;
  int line_ = 1;
  int keyLine_ = 1;
  std::string key_;
  std::string value_;
  // The value's length up to its last character that is not a trailing
  // blank.
  std::size_t kept_ = 0;
  EnvFile out_;
};

}  // namespace

EnvFile parseEnvFile(std::string_view text) { return Parser().run(text); }

}  // namespace tw
