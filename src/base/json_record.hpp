#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/text.hpp"

// Records declared once. A record's members are listed in one table, in the
// order they are written, and that table drives both its decoder and its
// encoder:
//
//   constexpr auto kEnd = json::record<End>("end")
//                             .field("t", &End::T)
//                             .field("id", &End::ID, json::omitEmpty)
//                             .field("usage", &End::Usage, json::object(kUsage));
//
// Decoding takes one JSON object: a member named by a field is decoded into
// it, a missing or null member leaves the field as it was (records start
// empty, so it reads as empty, zero or false), a member of the wrong type
// fails the whole record with the member's name in front (memberError), the
// last of duplicate members wins and members no field names are skipped.
// Encoding writes one compact object, the fields in table order.
//
// How a field's value is read and written follows the member's type:
//   std::string, std::int64_t, bool, std::vector<std::string>: as
//     json::decode reads them and the Writer writes them;
//   std::optional<T>: written as null when absent; null reads as absent;
// or the shape given among the field's options:
//   json::rawValue: a std::string of JSON text, read as the member's bytes
//     exactly as they stood (null clears it) and written compacted and
//     escaped (Writer::raw). It is the only value whose writing can fail, so
//     only a record that holds one returns an Error from encodeRecord;
//   json::object(table): a nested record; a value that is not an object
//     fails with "cannot decode <kind> as <table's name>";
//   json::objectList(table): a list of nested records ("list of <name>s").
// Two more options are rules:
//   json::omitEmpty: the member is left out when the value is empty: empty
//     text or list, zero, false, absent, or a nested record whose every
//     field is empty;
//   json::anyCase: the key matches member names without regard to the
//     letter case of ASCII letters.
namespace tw::json {

// Shapes of a field's value.
struct Plain {};
struct RawValue {};
inline constexpr RawValue rawValue{};
template <class Table>
struct Object {
  Table table;
};
template <class Table>
struct ObjectList {
  Table table;
};

template <class Table>
constexpr Object<Table> object(const Table& table) {
  return {table};
}
template <class Table>
constexpr ObjectList<Table> objectList(const Table& table) {
  return {table};
}

// Rules of a field.
struct OmitEmpty {};
inline constexpr OmitEmpty omitEmpty{};
struct AnyCase {};
inline constexpr AnyCase anyCase{};

// One member of record R: its key, where its value lives, its shape and
// rules.
template <class R, class M, class Shape, bool OmitsEmpty, bool MatchesAnyCase>
struct Field {
  using ShapeType = Shape;
  static constexpr bool kOmitEmpty = OmitsEmpty;

  std::string_view key;
  M R::*member;
  Shape shape;

  bool matches(std::string_view name) const;
};

namespace detail {

template <class T>
struct IsShape : std::false_type {};
template <>
struct IsShape<RawValue> : std::true_type {};
template <class Table>
struct IsShape<Object<Table>> : std::true_type {};
template <class Table>
struct IsShape<ObjectList<Table>> : std::true_type {};

template <class T>
struct IsOption
    : std::disjunction<IsShape<T>, std::is_same<T, OmitEmpty>, std::is_same<T, AnyCase>> {};

template <class Shape>
struct CanFail : std::false_type {};
template <>
struct CanFail<RawValue> : std::true_type {};
template <class Table>
struct CanFail<Object<Table>> : std::bool_constant<Table::kCanFail> {};
template <class Table>
struct CanFail<ObjectList<Table>> : std::bool_constant<Table::kCanFail> {};

constexpr Plain shapeAmong() { return {}; }
template <class First, class... Rest>
constexpr auto shapeAmong(First first, Rest... rest) {
  if constexpr (IsShape<First>::value) {
    return first;
  } else {
    return shapeAmong(rest...);
  }
}

}  // namespace detail

// The table of record R, built field by field with field(). name says what
// the record is in the type error of a nested record ("artifact").
template <class R, class... F>
struct Record {
  static constexpr bool kCanFail = (detail::CanFail<typename F::ShapeType>::value || ...);

  std::string_view name;
  std::tuple<F...> fields;

  // This table with one more field: key, the member, and at most one shape
  // and any rules among options.
  template <class M, class... Options>
  constexpr auto field(std::string_view key, M R::*member, Options... options) const {
    static_assert(std::conjunction_v<detail::IsOption<Options>...>,
                  "a field's options are a shape and rules");
    static_assert((int{detail::IsShape<Options>::value} + ... + 0) <= 1, "a field has one shape");
    auto shape = detail::shapeAmong(options...);
    using Made =
        Field<R, M, decltype(shape), std::disjunction_v<std::is_same<Options, OmitEmpty>...>,
              std::disjunction_v<std::is_same<Options, AnyCase>...>>;
    return Record<R, F..., Made>{name,
                                 std::tuple_cat(fields, std::tuple<Made>{{key, member, shape}})};
  }
};

template <class R, class M, class Shape, bool OmitsEmpty, bool MatchesAnyCase>
bool Field<R, M, Shape, OmitsEmpty, MatchesAnyCase>::matches(std::string_view name) const {
  if constexpr (MatchesAnyCase) {
    return equalFoldAscii(name, key);
  } else {
    return name == key;
  }
}

// An empty table for record R, to add fields to.
template <class R>
constexpr Record<R> record(std::string_view name) {
  return {name, {}};
}

// Decodes v into the field of table whose key matches name, with that
// field's error in err; false when no field matches.
template <class R, class... F>
bool decodeMember(const Record<R, F...>& table, std::string_view name, const Raw& v, R& out,
                  Error& err);

// Decodes one object (the whole text) into out, by the rules above.
template <class R, class... F>
Error decodeRecord(std::string_view text, const Record<R, F...>& table, R& out);

// The record that one object (the whole text) holds.
template <class R, class... F>
Result<R> decodeRecord(std::string_view text, const Record<R, F...>& table);

// Decodes what there is: a member that does not decode leaves its field as
// it was and the rest go on; a text that is not an object decodes nothing,
// and members after a syntax error are not reached. For answers whose
// status tells whether they hold anything.
template <class R, class... F>
void decodeLenient(std::string_view text, const Record<R, F...>& table, R& out);

// Appends r as one compact JSON object. A record with a raw value returns an
// Error and on failure appends nothing; any other cannot fail and returns
// nothing.
template <class R, class... F>
auto encodeRecord(std::string& out, const Record<R, F...>& table, const R& r);

// Implementation.

namespace detail {

template <class M>
Error decodeValue(Plain, const Raw& v, M& out) {
  return decode(v, out);
}

inline Error decodeValue(RawValue, const Raw& v, std::string& out) {
  // A later duplicate replaces an earlier one, null included.
  if (v.kind == Kind::null) {
    out.clear();
  } else {
    out.assign(v.text);
  }
  return {};
}

template <class Table, class M>
Error decodeValue(const Object<Table>& shape, const Raw& v, M& out) {
  if (v.kind == Kind::null) return {};
  if (v.kind != Kind::object) return typeError(v, shape.table.name);
  return decodeRecord(v.text, shape.table, out);
}

template <class Table, class M>
Error decodeValue(const ObjectList<Table>& shape, const Raw& v, std::vector<M>& out) {
  if (v.kind == Kind::null) return {};
  if (v.kind != Kind::array) {
    return typeError(v, "list of " + std::string(shape.table.name) + "s");
  }
  std::vector<M> list;
  Error err = decodeArray(v.text, [&](const Raw& element) {
    M item;
    Error e = decodeValue(Object<Table>{shape.table}, element, item);
    if (!e) list.push_back(std::move(item));
    return e;
  });
  if (err) return err;
  out = std::move(list);
  return {};
}

inline bool isEmptyValue(const std::string& v) { return v.empty(); }
inline bool isEmptyValue(std::int64_t v) { return v == 0; }
inline bool isEmptyValue(bool v) { return !v; }
template <class T>
bool isEmptyValue(const std::vector<T>& v) {
  return v.empty();
}
template <class T>
bool isEmptyValue(const std::optional<T>& v) {
  return !v;
}

template <class R, class... F>
bool isEmptyRecord(const Record<R, F...>& table, const R& r);

template <class Shape, class M>
bool isEmpty(const Shape&, const M& v) {
  return isEmptyValue(v);
}
template <class Table, class M>
bool isEmpty(const Object<Table>& shape, const M& v) {
  return isEmptyRecord(shape.table, v);
}

template <class R, class... F>
bool isEmptyRecord(const Record<R, F...>& table, const R& r) {
  return std::apply([&](const F&... f) { return (isEmpty(f.shape, r.*f.member) && ...); },
                    table.fields);
}

inline void writeValue(Writer& w, Plain, const std::string& v) { w.string(v); }
inline void writeValue(Writer& w, Plain, std::int64_t v) { w.integer(v); }
inline void writeValue(Writer& w, Plain, bool v) { w.boolean(v); }
inline void writeValue(Writer& w, Plain, const std::vector<std::string>& v) { w.stringList(v); }
template <class T>
void writeValue(Writer& w, Plain shape, const std::optional<T>& v) {
  if (v) {
    writeValue(w, shape, *v);
  } else {
    w.null();
  }
}
inline Error writeValue(Writer& w, RawValue, const std::string& v) { return w.raw(v); }

template <class R, class... F>
auto writeRecord(Writer& w, const Record<R, F...>& table, const R& r);

template <class Table, class M>
auto writeValue(Writer& w, const Object<Table>& shape, const M& v) {
  return writeRecord(w, shape.table, v);
}

template <class Table, class M>
auto writeValue(Writer& w, const ObjectList<Table>& shape, const std::vector<M>& v) {
  w.beginArray();
  if constexpr (Table::kCanFail) {
    for (const M& item : v) {
      if (Error e = writeRecord(w, shape.table, item)) return e;
    }
    w.endArray();
    return Error();
  } else {
    for (const M& item : v) writeRecord(w, shape.table, item);
    w.endArray();
  }
}

// Writes one field of r unless its rules leave it out; false, with the
// failure in err, when its value could not be written.
template <class R, class F>
bool writeField(Writer& w, const F& f, const R& r, Error& err) {
  const auto& v = r.*f.member;
  if constexpr (F::kOmitEmpty) {
    if (isEmpty(f.shape, v)) return true;
  }
  w.key(f.key);
  if constexpr (CanFail<typename F::ShapeType>::value) {
    err = writeValue(w, f.shape, v);
    return !err;
  } else {
    writeValue(w, f.shape, v);
    return true;
  }
}

template <class R, class... F>
auto writeRecord(Writer& w, const Record<R, F...>& table, const R& r) {
  w.beginObject();
  Error err;
  bool ok =
      std::apply([&](const F&... f) { return (writeField(w, f, r, err) && ...); }, table.fields);
  if constexpr (Record<R, F...>::kCanFail) {
    if (!ok) return err;
    w.endObject();
    return Error();
  } else {
    (void)ok;
    w.endObject();
  }
}

}  // namespace detail

template <class R, class... F>
bool decodeMember(const Record<R, F...>& table, std::string_view name, const Raw& v, R& out,
                  Error& err) {
  return std::apply(
      [&](const F&... f) {
        return ((f.matches(name) ? (err = detail::decodeValue(f.shape, v, out.*f.member), true)
                                 : false) ||
                ...);
      },
      table.fields);
}

template <class R, class... F>
Error decodeRecord(std::string_view text, const Record<R, F...>& table, R& out) {
  return decodeObject(text, [&](std::string_view name, const Raw& v) {
    Error err;
    decodeMember(table, name, v, out, err);
    return err;
  });
}

template <class R, class... F>
Result<R> decodeRecord(std::string_view text, const Record<R, F...>& table) {
  R out;
  if (Error e = decodeRecord(text, table, out)) return Unexpected(e);
  return out;
}

template <class R, class... F>
void decodeLenient(std::string_view text, const Record<R, F...>& table, R& out) {
  Cursor members(text, Kind::object);
  Error ignored;
  while (members.next()) decodeMember(table, members.key(), members.value(), out, ignored);
}

template <class R, class... F>
auto encodeRecord(std::string& out, const Record<R, F...>& table, const R& r) {
  Writer w(out);
  if constexpr (Record<R, F...>::kCanFail) {
    std::size_t mark = out.size();
    Error err = detail::writeRecord(w, table, r);
    if (err) out.resize(mark);
    return err;
  } else {
    detail::writeRecord(w, table, r);
  }
}

}  // namespace tw::json
