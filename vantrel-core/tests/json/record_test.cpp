#include "core/json/record.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/write.hpp"

// A small family of records that uses every rule of the typed reader once.
namespace sample {

using namespace vantrel::core::json;

enum class Colour { red, green, other };
enum class Size { small, large };
enum class Mode { only };
enum class Level { low, mid, high };

constexpr EnumShape<3> kColour{{"red", "green", "other"}, 2};
constexpr EnumShape<2> kSize{{"small", "large"}, std::nullopt};
constexpr EnumShape<1> kMode{{"only"}, std::nullopt};
constexpr EnumShape<3> kLevel{{"low", "mid", "high"}, std::nullopt};

Status read_value(const Node& n, Colour& out, ReadContext&) { return read_enum(n, out, kColour); }
Status read_value(const Node& n, Size& out, ReadContext&) { return read_enum(n, out, kSize); }
Status read_value(const Node& n, Mode& out, ReadContext&) { return read_enum(n, out, kMode); }
Status read_value(const Node& n, Level& out, ReadContext&) { return read_enum(n, out, kLevel); }
void write_value(Node& out, Colour v) { write_enum(out, v, kColour); }
void write_value(Node& out, Size v) { write_enum(out, v, kSize); }
void write_value(Node& out, Mode v) { write_enum(out, v, kMode); }
void write_value(Node& out, Level v) { write_enum(out, v, kLevel); }

struct Inner {
  std::string name;
  std::uint32_t count = 7;
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Outer {
  std::uint32_t schema = 0;
  Inner inner;
  std::optional<Inner> maybe;
  std::vector<std::string> tags;
  std::map<std::string, Inner> byName;
  Colour colour = Colour::red;
  std::optional<std::int64_t> low;
  Box extra;
  friend bool operator==(const Outer&, const Outer&) = default;
};

struct Strict {
  std::string a;
  std::optional<std::string> b;
  std::string c;
  std::uint16_t d = 0;
  friend bool operator==(const Strict&, const Strict&) = default;
};

struct Enums {
  Size size = Size::small;
  Mode mode = Mode::only;
  Level level = Level::low;
};

// As a record's header would declare them, ahead of the tables that use them.
Status read_value(const Node& n, Inner& out, ReadContext& ctx);
Status read_value(const Node& n, Outer& out, ReadContext& ctx);
void write_value(Node& out, const Inner& v);

constexpr Shape<Inner, 2> kInner{"struct Inner", "", {field<&Inner::name>("name"), field<&Inner::count>("count")}};
constexpr Shape<Outer, 8> kOuter{
    "struct Outer",
    "",
    {field<&Outer::schema>("schema"), field<&Outer::inner>("inner"),
     field<&Outer::maybe, WriteRule::skip_none>("maybe"), field<&Outer::tags>("tags"), field<&Outer::byName>("byName"),
     field<&Outer::colour>("colour"), field<&Outer::low>("low"), field<&Outer::extra>("extra")}};
constexpr Shape<Strict, 4> kStrict{"struct Strict",
                                   "struct Strict with 4 elements",
                                   {field<&Strict::a>("a"), field<&Strict::b>("b", Presence::optional),
                                    field<&Strict::c>("c", Presence::required), field<&Strict::d>("d")}};
constexpr Shape<Enums, 3> kEnums{
    "struct Enums", "", {field<&Enums::size>("size"), field<&Enums::mode>("mode"), field<&Enums::level>("level")}};

// A record that keeps its other keys, read from objects only.
struct Keeper {
  std::string id;
  std::optional<std::string> note;
  OtherKeys extra;
  friend bool operator==(const Keeper&, const Keeper&) = default;
};

constexpr Shape<Keeper, 2> kKeeper{
    .expected = "struct Keeper",
    .short_array = "",
    .fields = {field<&Keeper::id>("id", Presence::required), field<&Keeper::note, WriteRule::skip_none>("note")},
    .extra = &Keeper::extra,
    .forms = Forms::object_only};

// A value of two forms: a word, or a list of numbers.
struct Word {
  std::string text;
  friend bool operator==(const Word&, const Word&) = default;
};
struct Numbers {
  std::vector<std::uint32_t> items;
  friend bool operator==(const Numbers&, const Numbers&) = default;
};
struct Either {
  std::variant<Word, Numbers> form;
  friend bool operator==(const Either&, const Either&) = default;
};

Status read_value(const Node& n, Word& out, ReadContext& ctx) { return read_value(n, out.text, ctx); }
Status read_value(const Node& n, Numbers& out, ReadContext& ctx) { return read_value(n, out.items, ctx); }
Status read_value(const Node& n, Either& out, ReadContext& ctx) { return read_untagged(n, out.form, "Either", ctx); }
void write_value(Node& out, const Word& v) { write_value(out, v.text); }
void write_value(Node& out, const Numbers& v) { write_value(out, v.items); }
void write_value(Node& out, const Either& v) { write_untagged(out, v.form); }

Status read_value(const Node& n, Keeper& out, ReadContext& ctx) { return read_record(n, out, kKeeper, ctx); }
void write_value(Node& out, const Keeper& v) { write_record(out, v, kKeeper); }

Status read_value(const Node& n, Inner& out, ReadContext& ctx) { return read_record(n, out, kInner, ctx); }
Status read_value(const Node& n, Outer& out, ReadContext& ctx) { return read_record(n, out, kOuter, ctx); }
Status read_value(const Node& n, Strict& out, ReadContext& ctx) { return read_record(n, out, kStrict, ctx); }
Status read_value(const Node& n, Enums& out, ReadContext& ctx) { return read_record(n, out, kEnums, ctx); }
void write_value(Node& out, const Inner& v) { write_record(out, v, kInner); }
void write_value(Node& out, const Outer& v) { write_record(out, v, kOuter); }
void write_value(Node& out, const Strict& v) { write_record(out, v, kStrict); }

}  // namespace sample

namespace vantrel::core::json {
namespace {

using sample::Outer;
using sample::Strict;

template <class T>
std::expected<T, ReadError> read(const char* text) {
  auto v = parse_value(text);
  if (!v) return std::unexpected(v.error());
  return read_from_value<T>(std::move(*v));
}

template <class T>
std::string error_of(const char* text) {
  auto r = read<T>(text);
  return r ? std::string("(read)") : r.error().text();
}

TEST(JsonRecord, EmptyObjectAndEmptyArrayReadAsDefaults) {
  auto a = read<Outer>("{}");
  auto b = read<Outer>("[]");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->inner.count, 7u);
  EXPECT_FALSE(a->maybe.has_value());
  EXPECT_TRUE(a->extra.is_null());
}

TEST(JsonRecord, ObjectAndArrayFormsReadTheSameRecord) {
  auto a = read<Outer>(R"({"schema": 3, "inner": {"name": "x"}, "maybe": ["y", 2], "tags": ["t"],
                          "byName": {"b": {}, "a": ["n", 1]}, "colour": {"green": null}, "low": -4,
                          "extra": {"deep": [1.5]}, "Unknown": {"anything": true}})");
  auto b = read<Outer>(R"([3, ["x"], {"name": "y", "count": 2}, ["t"], {"a": {"name": "n", "count": 1}, "b": []},
                          "green", -4, {"deep": [1.5]}])");
  ASSERT_TRUE(a.has_value()) << a.error().text();
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->byName.begin()->first, "a");
  EXPECT_EQ(a->colour, sample::Colour::green);
  EXPECT_EQ(a->low, -4);
  EXPECT_EQ(write_compact(a->extra.get()), R"({"deep":[1.5]})");
}

TEST(JsonRecord, ShapeErrorsUseTheReadersTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case outer[] = {
      {"5", "invalid type: integer `5`, expected struct Outer"},
      {"null", "invalid type: null, expected struct Outer"},
      {R"({"schema": 4294967295})", "(read)"},
      {R"({"schema": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"schema": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"schema": 1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"schema": -0})", "invalid type: floating point `-0.0`, expected u32"},
      {R"({"schema": "0"})", "invalid type: string \"0\", expected u32"},
      {R"({"inner": null})", "invalid type: null, expected struct Inner"},
      {R"({"maybe": null})", "(read)"},
      {R"({"tags": null})", "invalid type: null, expected a sequence"},
      {R"({"tags": "t"})", "invalid type: string \"t\", expected a sequence"},
      {R"({"tags": [1]})", "invalid type: integer `1`, expected a string"},
      {R"({"byName": []})", "invalid type: sequence, expected a map"},
      {R"({"low": 9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"inner": {"name": true}})", "invalid type: boolean `true`, expected a string"},
      {"[0,[],null,[],{},\"red\",null,null,1]", "invalid length 9, expected fewer elements in array"},
      {R"({"colour": "purple"})", "(read)"},
      {R"({"colour": {"purple": 1}})", "invalid type: integer `1`, expected unit"},
      // Keys are visited in ascending byte order: "byName" fails before "schema".
      {R"({"schema": "x", "byName": 5})", "invalid type: integer `5`, expected a map"},
  };
  for (const auto& c : outer) EXPECT_EQ(error_of<Outer>(c.text), c.error) << c.text;

  const Case strict[] = {
      {R"({})", "missing field `c`"},
      {R"({"a": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"b": null, "c": "x"})", "(read)"},
      {R"(["a"])", "invalid length 1, expected struct Strict with 4 elements"},
      {R"(["a", null])", "invalid length 2, expected struct Strict with 4 elements"},
      {R"(["a", null, "c"])", "(read)"},
      {R"(["a", null, "c", 70000])", "invalid value: integer `70000`, expected u16"},
  };
  for (const auto& c : strict) EXPECT_EQ(error_of<Strict>(c.text), c.error) << c.text;

  const Case enums[] = {
      {R"({"size": "medium"})", "unknown variant `medium`, expected `small` or `large`"},
      {R"({"mode": "x"})", "unknown variant `x`, expected `only`"},
      {R"({"level": "x"})", "unknown variant `x`, expected one of `low`, `mid`, `high`"},
      {R"({"level": {}})", "invalid value: map, expected map with a single key"},
      {R"({"level": {"low": null, "mid": null}})", "invalid value: map, expected map with a single key"},
      {R"({"level": {"low": 0}})", "invalid type: integer `0`, expected unit"},
      {R"({"level": {"nope": 0}})", "unknown variant `nope`, expected one of `low`, `mid`, `high`"},
      {R"({"level": 3})", "invalid type: integer `3`, expected string or map"},
      {R"({"level": ["low"]})", "invalid type: sequence, expected string or map"},
      {R"({"level": {"high": null}})", "(read)"},
  };
  for (const auto& c : enums) EXPECT_EQ(error_of<sample::Enums>(c.text), c.error) << c.text;
}

TEST(JsonRecord, MissingRequiredKeyIsReportedAfterThePresentKeysRead) {
  EXPECT_EQ(error_of<Strict>(R"({"d": "x"})"), "invalid type: string \"x\", expected u16");
}

TEST(JsonRecord, ReadingStraightFromTextRefusesDuplicatesAndGivesPositions) {
  auto dup = read_from_text<Strict>("{\"c\": \"x\",\n \"a\": \"1\", \"a\": \"2\"}");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().text(), "duplicate field `a` at line 2 column 14");

  // A repeated key the record does not have is skipped like any unknown key.
  EXPECT_TRUE(read_from_text<Strict>(R"({"c": "x", "zz": 1, "zz": 2})").has_value());

  EXPECT_EQ(read_from_text<Strict>("{\"c\": 5}").error().text(),
            "invalid type: integer `5`, expected a string at line 1 column 7");
  EXPECT_EQ(read_from_text<Strict>("{\n\"a\": \"\"\n}").error().text(), "missing field `c` at line 3 column 1");
  EXPECT_EQ(read_from_text<Strict>("{\"c\": [1]}").error().text(),
            "invalid type: sequence, expected a string at line 1 column 7");
  EXPECT_EQ(read_from_text<Strict>("[\"a\"]").error().text(),
            "invalid length 1, expected struct Strict with 4 elements at line 1 column 5");
  EXPECT_EQ(read_from_text<Strict>("{\"c\": \"x\"} x").error().text(), "trailing characters at line 1 column 12");

  // Text order decides which fault is reported, not byte order.
  EXPECT_EQ(read_from_text<Strict>(R"({"d": "x", "a": 1, "c": ""})").error().message,
            "invalid type: string \"x\", expected u16");
}

TEST(JsonRecord, WrittenInDeclaredMemberOrder) {
  Strict s{"a", std::nullopt, "c", 9};
  EXPECT_EQ(write_compact(to_node_typed(s)), R"({"a":"a","b":null,"c":"c","d":9})");

  Outer o;
  o.low = -3;
  o.extra = Value::parse(R"({"z":1,"a":[true]})");
  EXPECT_EQ(write_compact(to_node_typed(o)),
            R"({"schema":0,"inner":{"name":"","count":7},"tags":[],"byName":{},"colour":"red","low":-3,)"
            R"("extra":{"a":[true],"z":1}})");
  o.maybe = sample::Inner{"m", 1};
  auto again = read_from_text<Outer>(write_compact(to_node_typed(o)));
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(write_compact(to_node_typed(*again)), write_compact(to_node_typed(o)));
  EXPECT_EQ(*again, o);
}

TEST(JsonRecord, OtherKeysAreKeptInByteOrderWithTheLaterOfARepeatedKey) {
  const char* text = R"({"zeta": [1], "Id": "case differs", "id": "k", "alpha": {"b": 2, "a": null}, "zeta": 2})";
  auto from_text = read_from_text<sample::Keeper>(text);
  ASSERT_TRUE(from_text.has_value()) << from_text.error().text();
  auto from_value = read<sample::Keeper>(text);
  ASSERT_TRUE(from_value.has_value()) << from_value.error().text();
  EXPECT_EQ(*from_text, *from_value);

  std::vector<std::string> keys;
  for (const auto& [key, value] : from_text->extra) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"Id", "alpha", "zeta"}));
  EXPECT_EQ(from_text->id, "k");
  EXPECT_EQ(write_compact(from_text->extra.at("zeta").get()), "2");
  EXPECT_EQ(write_compact(from_text->extra.at("alpha").get()), R"({"a":null,"b":2})");

  // The named keys are never kept again, and a failing record keeps nothing.
  EXPECT_EQ(read_from_text<sample::Keeper>(R"({"other": 1, "note": "n"})").error().text(),
            "missing field `id` at line 1 column 25");
  EXPECT_EQ(read_from_text<sample::Keeper>(R"({"id": "a", "id": "b"})").error().text(),
            "duplicate field `id` at line 1 column 16");

  // Written back: named keys in table order, then the other keys in byte order.
  sample::Keeper k{"x", std::nullopt, {{"b", Box(Value(1))}, {"B", Box(Value())}}};
  EXPECT_EQ(write_compact(to_node_typed(k)), R"({"id":"x","B":null,"b":1})");
}

TEST(JsonRecord, ObjectOnlyShapesRefuseEveryOtherKind) {
  for (const char* text : {R"(["k"])", "[]"}) {
    EXPECT_EQ(error_of<sample::Keeper>(text), "invalid type: sequence, expected struct Keeper") << text;
    EXPECT_EQ(read_from_text<sample::Keeper>(text).error().text(),
              "invalid type: sequence, expected struct Keeper at line 1 column 1")
        << text;
  }
  EXPECT_EQ(error_of<sample::Keeper>("\"k\""), "invalid type: string \"k\", expected struct Keeper");
}

TEST(JsonRecord, UntaggedValuesTakeTheFirstFormThatReadsOrOneFixedText) {
  using sample::Either;
  auto word = read<Either>(R"("w")");
  ASSERT_TRUE(word.has_value());
  EXPECT_EQ(std::get<sample::Word>(word->form).text, "w");
  auto numbers = read<Either>("[1, 2]");
  ASSERT_TRUE(numbers.has_value());
  EXPECT_EQ(std::get<sample::Numbers>(numbers->form).items, (std::vector<std::uint32_t>{1, 2}));

  // Whatever the inner reason, the error is the same sentence.
  for (const char* text : {"5", "null", R"(["a"])", "[-1]", "{}"}) {
    EXPECT_EQ(error_of<Either>(text), "data did not match any variant of untagged enum Either") << text;
  }
  EXPECT_EQ(read_from_text<std::vector<Either>>("[\"a\",\n [1, true]]").error().text(),
            "data did not match any variant of untagged enum Either at line 2 column 10");

  EXPECT_EQ(write_compact(to_node_typed(std::vector<Either>{*word, *numbers})), R"(["w",[1,2]])");
}

}  // namespace
}  // namespace vantrel::core::json
