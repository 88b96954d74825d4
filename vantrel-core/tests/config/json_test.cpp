#include "core/config/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>

#include "core/json/write.hpp"
#include "support/oracle_run.hpp"

namespace vantrel::core::config {
namespace {

using json::Value;

struct Case {
  std::string name;
  std::string text;
  std::vector<JsonSetting> sets;
  std::vector<std::string> removals;
  std::expected<std::string, JsonConfigError> result;
};

JsonConfigError not_an_object() { return {JsonConfigErrorKind::NotAnObject, ""}; }
JsonConfigError not_a_group(std::string path) { return {JsonConfigErrorKind::NotAGroup, std::move(path)}; }

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto got = set_json_config_paths(c.text, c.sets, c.removals);
    if (c.result) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << fmt_config_edit_error(got.error());
      EXPECT_EQ(*got, *c.result) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name << ": " << *got;
      EXPECT_EQ(got.error(), c.result.error()) << c.name;
    }
  }
}

std::string nested_arrays(std::size_t depth) {
  // An object holding depth - 1 nested arrays: depth levels in all.
  return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

TEST(JsonConfig, SetsAndRemovesByDottedPaths) {
  const std::string a_b_1 = "{\n  \"a\": {\n    \"b\": 1\n  }\n}\n";
  check({
      {"empty text", "", {{"a.b", Value(1)}}, {}, a_b_1},
      {"blank text", " \r\n\t\xC2\xA0\n", {{"a.b", Value(1)}}, {}, a_b_1},
      {"empty text, nothing to do", "", {}, {}, "{}\n"},
      {"replace an object by a value", R"({"a": {"x": 1}})", {{"a", Value(2)}}, {}, "{\n  \"a\": 2\n}\n"},
      {"replace a value by an object",
       R"({"a": 1})",
       {{"a", Value::object({{"k", true}})}},
       {},
       "{\n  \"a\": {\n    \"k\": true\n  }\n}\n"},
      {"empty segments skipped",
       R"({"z":1})",
       {{"a..b", Value(1)}, {".a", Value(1)}, {"a.", Value(1)}, {"", Value(1)}},
       {"", "z."},
       "{\n  \"z\": 1\n}\n"},
      {"removing below a missing or plain value", R"({"n": 5})", {}, {"a.b", "n.b", "n.b.c"}, "{\n  \"n\": 5\n}\n"},
      {"removing leaves an empty parent", R"({"a": {"b": 1}})", {}, {"a.b"}, "{\n  \"a\": {}\n}\n"},
      {"removed and set: the set wins", R"({"a": 1})", {{"a", Value(2)}}, {"a"}, "{\n  \"a\": 2\n}\n"},
      {"a key with a dot is not a path",
       R"({"a.b": 1})",
       {{"a.b", Value(2)}},
       {},
       "{\n  \"a\": {\n    \"b\": 2\n  },\n  \"a.b\": 1\n}\n"},
      {"keys come out sorted", R"({"b":1,"a":2,"B":3})", {}, {}, "{\n  \"B\": 3,\n  \"a\": 2,\n  \"b\": 1\n}\n"},
      {"later set wins", "{}", {{"a", Value(1)}, {"a", Value(2)}}, {}, "{\n  \"a\": 2\n}\n"},
      {"repeated input key keeps the later value", R"({"a": 1, "a": 2})", {}, {}, "{\n  \"a\": 2\n}\n"},
      {"values of any kind",
       "{}",
       {{"n", Value()},
        {"l", Value::array({1, "x", Value::array()})},
        {"f", Value(1e2)},
        {"t", Value("tab\there \xC3\xA9\x01")}},
       {},
       "{\n  \"f\": 100.0,\n  \"l\": [\n    1,\n    \"x\",\n    []\n  ],\n  \"n\": null,\n  \"t\": \"tab\\there "
       "\xC3\xA9\\u0001\"\n}\n"},
      {"numbers keep their kind",
       R"({"e": 1e2, "i": -7, "u": 18446744073709551615, "z": -0})",
       {},
       {},
       "{\n  \"e\": 100.0,\n  \"i\": -7,\n  \"u\": 18446744073709551615,\n  \"z\": -0.0\n}\n"},
      {"127 levels read",
       nested_arrays(127),
       {},
       {},
       "{\n  \"a\": " +
           [] {
             // Pretty form of 126 nested arrays, the innermost empty.
             Value v = Value::array();
             for (int i = 1; i < 126; ++i) v = Value::array({v});
             std::string s = json::write_pretty(Value::object({{"a", v}}));
             return s.substr(s.find(": ") + 2);
           }() +
           "\n"},
  });
}

TEST(JsonConfig, RefusesWhatItCannotEdit) {
  check({
      {"a list", "[1]", {}, {}, std::unexpected(not_an_object())},
      {"a number", "5", {}, {}, std::unexpected(not_an_object())},
      {"null", "null", {}, {}, std::unexpected(not_an_object())},
      {"a text", "\"x\"", {}, {}, std::unexpected(not_an_object())},
      {"syntax error", "{\"a\": }", {}, {}, std::unexpected(not_an_object())},
      {"comments", "{\n// note\n\"a\": 1}", {}, {}, std::unexpected(not_an_object())},
      {"byte-order mark", "\xEF\xBB\xBF{}", {}, {}, std::unexpected(not_an_object())},
      {"Unicode space before the value", "\xC2\xA0{}", {}, {}, std::unexpected(not_an_object())},
      {"trailing text", "{} x", {}, {}, std::unexpected(not_an_object())},
      {"128 levels", nested_arrays(128), {}, {}, std::unexpected(not_an_object())},
      {"a number in the way", R"({"a": 5})", {{"a.b", Value(1)}}, {}, std::unexpected(not_a_group("a"))},
      {"a text in the way", R"({"a": {"b": "t"}})", {{"a.b.c", Value(1)}}, {}, std::unexpected(not_a_group("a.b"))},
      {"null in the way", R"({"a": null})", {{"a.b", Value(1)}}, {}, std::unexpected(not_a_group("a"))},
      {"a list in the way", R"({"a": [{}]})", {{"a.0", Value(1)}}, {}, std::unexpected(not_a_group("a"))},
      {"no partial result", "{}", {{"x", Value(1)}, {"x.y", Value(2)}}, {}, std::unexpected(not_a_group("x"))},
  });
  EXPECT_EQ(fmt_config_edit_error(not_an_object()), "the existing game configuration is not a JSON object");
  EXPECT_EQ(fmt_config_edit_error(not_a_group("a.b")),
            "the game configuration has a value at \"a.b\" where a group of settings was expected");
}

Value random_value(std::mt19937& rng, int depth) {
  static const std::vector<std::string> keys = {"a",   "b", "port", "Name", "\xC3\xA9t\xC3\xA9", "z\xF0\x9F\x98\x80",
                                                "k.1", ""};
  static const std::vector<std::string> texts = {"",
                                                 "plain",
                                                 "quote \" and \\ back",
                                                 "line\nbreak\ttab\x01\x1F\x7F",
                                                 "caf\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x98\x80",
                                                 "</script>"};
  switch (depth > 3 ? rng() % 5 : rng() % 7) {
    case 0: return Value();
    case 1: return Value(rng() % 2 == 0);
    case 2: return Value(static_cast<std::int64_t>(rng()) - static_cast<std::int64_t>(rng()) * 4096);
    case 3: return Value(std::vector<double>{0.5, 1.25, 100.0, -3.75, 0.1}[rng() % 5]);
    case 4: return Value(texts[rng() % texts.size()]);
    case 5: {
      Value a = Value::array();
      for (unsigned i = rng() % 4; i > 0; --i) a.push_back(random_value(rng, depth + 1));
      return a;
    }
    default: {
      Value o = Value::object();
      for (unsigned i = rng() % 5; i > 0; --i) o[keys[rng() % keys.size()]] = random_value(rng, depth + 1);
      return o;
    }
  }
}

// Python applies the same dotted-path edits with its own code and writes the document with
// json.dumps(indent=2, ensure_ascii=False, sort_keys=True); the texts must be identical.
TEST(JsonConfig, WritesWhatPythonWrites) {
  std::mt19937 rng(2112);
  const std::vector<std::string> paths = {
      "a", "a.b", "port", "a.port", "b.a.Name", "\xC3\xA9t\xC3\xA9.z\xF0\x9F\x98\x80", "a..b", "Name.a"};
  Value cases = Value::array();
  std::vector<std::expected<std::string, JsonConfigError>> ours;
  for (int i = 0; i < 60; ++i) {
    Value document = Value::object();
    for (unsigned k = rng() % 6; k > 0; --k)
      document[std::vector<std::string>{"a", "b", "port", "Name"}[rng() % 4]] = random_value(rng, 1);
    std::vector<JsonSetting> sets;
    std::vector<std::string> removals;
    for (unsigned k = rng() % 4; k > 0; --k) sets.emplace_back(paths[rng() % paths.size()], random_value(rng, 2));
    for (unsigned k = rng() % 3; k > 0; --k) removals.push_back(paths[rng() % paths.size()]);
    std::string text = i % 2 == 0 ? json::write_compact(document) : json::write_pretty(document);
    ours.push_back(set_json_config_paths(text, sets, removals));

    Value sets_json = Value::array();
    for (const auto& [p, v] : sets) sets_json.push_back(Value::array({p, v}));
    cases.push_back(Value::object({{"text", text}, {"sets", sets_json}, {"removals", removals}}));
  }

  const char* script = R"PY(
import json, sys
def edit(text, sets, removals):
    doc = json.loads(text) if text.strip() else {}
    for path in removals:
        segs = path.split('.')
        if '' in segs: continue
        g = doc
        for s in segs[:-1]:
            g = g.get(s) if isinstance(g, dict) else None
        if isinstance(g, dict): g.pop(segs[-1], None)
    for path, value in sets:
        segs = path.split('.')
        if '' in segs: continue
        g = doc
        for i, s in enumerate(segs[:-1]):
            g = g.setdefault(s, {})
            if not isinstance(g, dict): return 'NotAGroup ' + '.'.join(segs[:i + 1])
        g[segs[-1]] = value
    return json.dumps(doc, indent=2, ensure_ascii=False, sort_keys=True) + '\n'
out = [edit(c['text'], c['sets'], c['removals']) for c in json.load(sys.stdin)]
sys.stdout.write('\0'.join(out))
)PY";
  auto python = test::run_program({"python3", "-c", script}, json::write_compact(cases));
  ASSERT_EQ(python.exit_code, 0) << python.err;

  std::vector<std::string> theirs;
  for (std::size_t start = 0;;) {
    std::size_t end = python.out.find('\0', start);
    theirs.push_back(python.out.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  ASSERT_EQ(theirs.size(), ours.size());
  int groups_refused = 0;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    if (ours[i]) {
      EXPECT_EQ(*ours[i], theirs[i]) << "case " << i;
    } else {
      ++groups_refused;
      EXPECT_EQ("NotAGroup " + ours[i].error().path, theirs[i]) << "case " << i;
    }
  }
  EXPECT_GT(groups_refused, 0);
  EXPECT_LT(groups_refused, 40);
}

}  // namespace
}  // namespace vantrel::core::config
