// Reading: the cursor over an object's members or an array's elements, and
// typed decoding of one value.
#include "base/json_read.hpp"

#include <charconv>

#include "base/json_scanner.hpp"

namespace tw::json {

using detail::NoSink;
using detail::Scanner;

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return "boolean";
    case Kind::number:
      return "number";
    case Kind::string:
      return "string";
    case Kind::array:
      return "array";
    case Kind::object:
      return "object";
  }
  return "value";
}

Error typeError(const Raw& v, std::string_view want) {
  std::string text = "cannot decode ";
  text.append(kindName(v.kind)).append(" as ").append(want);
  return Error(std::move(text));
}

Error memberError(std::string_view key, const Error& cause) {
  // Scanner errors already say "json: ..."; type errors get the prefix here.
  std::string prefix = "json: member ";
  prefix += '"';
  prefix.append(key);
  prefix += '"';
  return wrap(prefix, cause);
}

// Cursor

Cursor::Cursor(std::string_view text, Kind container)
    : text_(text), object_(container == Kind::object) {}

bool Cursor::fail(Error e) {
  err_ = std::move(e);
  return false;
}

bool Cursor::finish(std::size_t afterClose) {
  Scanner tail(text_, afterClose);
  tail.skipSpace();
  if (!tail.atEnd()) return fail(detail::trailingError(text_, tail.pos()));
  finished_ = true;
  return false;
}

bool Cursor::next() {
  if (finished_ || err_) return false;
  const char open = object_ ? '{' : '[';
  const char close = object_ ? '}' : ']';
  Scanner sc(text_, pos_);
  sc.skipSpace();
  if (!started_) {
    started_ = true;
    if (sc.atEnd()) return fail(sc.errorHere());
    if (sc.peek() != open) {
      // Name the type so that "not an object" reads plainly.
      NoSink sink;
      Kind kind = Kind::null;
      Scanner probe(text_, sc.pos());
      if (probe.value(sink, kind)) return fail(sc.errorHere());
      std::string text = "json: cannot decode ";
      text.append(kindName(kind)).append(object_ ? " as object" : " as array");
      return fail(Error(std::move(text)));
    }
    sc = Scanner(text_, sc.pos() + 1);
    sc.skipSpace();
    if (!sc.atEnd() && sc.peek() == close) return finish(sc.pos() + 1);
  } else {
    if (sc.atEnd()) return fail(sc.errorHere());
    char c = sc.peek();
    if (c == close) return finish(sc.pos() + 1);
    if (c != ',') return fail(sc.errorHere());
    sc = Scanner(text_, sc.pos() + 1);
    sc.skipSpace();
  }
  NoSink sink;
  if (object_) {
    if (sc.atEnd() || sc.peek() != '"') return fail(sc.errorHere());
    std::size_t keyStart = sc.pos();
    if (Error e = sc.string(sink)) return fail(e);
    std::string_view quoted = text_.substr(keyStart, sc.pos() - keyStart);
    if (quoted.find('\\') == std::string_view::npos) {
      key_ = quoted.substr(1, quoted.size() - 2);
    } else {
      detail::unescapeInto(quoted, keyBuf_);
      key_ = keyBuf_;
    }
    sc.skipSpace();
    if (sc.atEnd() || sc.peek() != ':') return fail(sc.errorHere());
    sc = Scanner(text_, sc.pos() + 1);
    sc.skipSpace();
  }
  std::size_t valueStart = sc.pos();
  Kind kind = Kind::null;
  if (Error e = sc.value(sink, kind)) return fail(e);
  value_ = Raw{text_.substr(valueStart, sc.pos() - valueStart), kind};
  pos_ = sc.pos();
  return true;
}

// Typed decoding

Error decode(const Raw& v, std::string& out) {
  if (v.kind == Kind::null) return {};
  if (v.kind != Kind::string) return typeError(v, "string");
  if (v.text.find('\\') == std::string_view::npos) {
    out.assign(v.text.substr(1, v.text.size() - 2));
  } else {
    detail::unescapeInto(v.text, out);
  }
  return {};
}

Error decode(const Raw& v, std::int64_t& out) {
  if (v.kind == Kind::null) return {};
  if (v.kind != Kind::number) return typeError(v, "int64");
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  if (ptr != v.text.data() + v.text.size()) {
    return Error("cannot decode number " + std::string(v.text) + " as int64");
  }
  if (ec == std::errc::result_out_of_range) {
    return Error("number " + std::string(v.text) + " out of int64 range");
  }
  if (ec != std::errc()) return Error("cannot decode number " + std::string(v.text) + " as int64");
  out = n;
  return {};
}

Error decode(const Raw& v, bool& out) {
  if (v.kind == Kind::null) return {};
  if (v.kind != Kind::boolean) return typeError(v, "boolean");
  out = v.text == "true";
  return {};
}

Error decode(const Raw& v, std::vector<std::string>& out) {
  if (v.kind == Kind::null) return {};
  if (v.kind != Kind::array) return typeError(v, "list of strings");
  std::vector<std::string> list;
  Error err = decodeArray(v.text, [&](const Raw& element) {
    std::string s;
    Error e = decode(element, s);
    if (!e) list.push_back(std::move(s));
    return e;
  });
  if (err) return err;
  out = std::move(list);
  return {};
}

Error decode(const Raw& v, std::optional<std::vector<std::string>>& out) {
  if (v.kind == Kind::null) {
    out.reset();
    return {};
  }
  std::vector<std::string> list;
  if (Error e = decode(v, list)) return e;
  out = std::move(list);
  return {};
}

Error decode(const Raw& v, std::string_view& out) {
  if (v.kind == Kind::null) return {};
  out = v.text;
  return {};
}

}  // namespace tw::json
