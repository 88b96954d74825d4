#include "core/minecraft/library.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "support/typed_reads.hpp"

namespace vantrel::core::minecraft {
namespace {

using test::ReadCase;

std::vector<std::string> extra_keys(const json::OtherKeys& extra) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : extra) keys.push_back(key);
  return keys;
}

TEST(LibraryRead, TableOfLibraryEntries) {
  const ReadCase cases[] = {
      {R"({"name":"g:a:1"})", "(read)"},
      {R"({"downloads":{},"rules":[]})", "missing field `name`", "missing field `name` at line 1 column 27"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"({"name":"g:a:1","include_in_classpath":null})", "invalid type: null, expected a boolean"},
      {R"({"name":"g:a:1","include_in_classpath":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"name":"g:a:1","downloads":"x"})", "invalid type: string \"x\", expected struct LibraryDownloads"},
      {R"({"name":"g:a:1","downloads":[]})", "invalid type: sequence, expected struct LibraryDownloads"},
      {R"({"name":"g:a:1","downloads":{"artifact":[]}})", "invalid type: sequence, expected struct Download"},
      {R"({"name":"g:a:1","downloads":{"classifiers":[]}})", "invalid type: sequence, expected a map"},
      {R"({"name":"g:a:1","natives":["linux"]})", "invalid type: sequence, expected a map"},
      {R"({"name":"g:a:1","natives":{"linux":64}})", "invalid type: integer `64`, expected a string"},
      {R"({"name":"g:a:1","rules":{}})", "invalid type: map, expected a sequence"},
      {R"({"name":"g:a:1","rules":[{}]})", "missing field `action`"},
      {R"({"name":"g:a:1","rules":[{"action":"allow","action":"allow"}]})", "(read)",
       "duplicate field `action` at line 1 column 51"},
      {R"({"name":"a","name":"b"})", "(read)", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"g:a:1","downloads":{"artifact":null,"artifact":null}})", "(read)",
       "duplicate field `artifact` at line 1 column 55"},
      {"[\"g:a:1\"]", "invalid type: sequence, expected struct Library"},
  };
  for (const auto& c : cases) test::expect_reads<Library>(c, library_from_value);
}

TEST(LibraryRead, TableOfDownloads) {
  const ReadCase cases[] = {
      {R"({"sha1":"s","url":"u"})", "(read)"},
      {R"({"sha1":"s","url":"u","size":-1})", "invalid value: integer `-1`, expected u64",
       "invalid value: integer `-1`, expected u64 at line 1 column 31"},
      {R"({"sha1":"s","url":"u","size":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"sha1":"s","url":"u","size":18446744073709551615})", "(read)"},
      {R"({"sha1":"s","url":"u","size":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"sha1":"s","url":"u","size":null})", "invalid type: null, expected u64"},
      {R"({"size":3})", "missing field `sha1`"},
      {R"({"url":"u"})", "missing field `sha1`"},
      {R"({"sha1":"s"})", "missing field `url`"},
      {R"({"sha1":"s","url":"u","path":null})", "(read)"},
      {R"({"sha1":"s","url":"u","path":1})", "invalid type: integer `1`, expected a string"},
      {R"(["p","s",1,"u"])", "invalid type: sequence, expected struct Download"},
      {R"({"sha1":"s","url":"u","url":"v"})", "(read)", "duplicate field `url` at line 1 column 27"},
  };
  for (const auto& c : cases) test::expect_reads<Download>(c, download_from_value);

  auto read = read_download(R"({"sha1":"s","url":"u","size":18446744073709551615,"other":[1]})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size, 18446744073709551615ull);
  EXPECT_EQ(download_from_value(*json::parse_value(R"({"sha1":"s","url":"u"})"))->size, 0u);
  EXPECT_FALSE(read->path.has_value());
}

TEST(LibraryRead, ARepeatedNameFailsOnlyInText) {
  EXPECT_EQ(read_library(R"({"name":"a",)"
                         "\n"
                         R"( "name":"b"})")
                .error()
                .text(),
            "duplicate field `name` at line 2 column 7");
  auto from_value = library_from_value(*json::parse_value(R"({"name":"a", "name":"b"})"));
  ASSERT_TRUE(from_value.has_value());
  EXPECT_EQ(from_value->name, "b");
}

TEST(LibraryRead, AbsentAndNullFieldsAndOtherKeys) {
  auto plain = library_from_value(*json::parse_value(R"({"name":"g:a:1"})"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->downloads.has_value());
  EXPECT_FALSE(plain->natives.has_value());
  EXPECT_FALSE(plain->rules.has_value());
  EXPECT_TRUE(plain->include_in_classpath);
  EXPECT_TRUE(plain->extra.empty());

  const char* text =
      R"({"url":"https://m/","name":"g:a:1","downloadable":false,"Name":"n","extract":{"exclude":["META-INF/"]},)"
      R"("natives":{"windows":"natives-windows-${arch}","linux":"natives-linux","linux":"natives-linux-${arch}"},)"
      R"("downloads":{"classifiers":{"z":{"sha1":"1","url":"2"},"a":{"sha1":"3","url":"4","x":1}},"other":1},)"
      R"("rules":null,"include_in_classpath":false})";
  auto lib = read_library(text);
  ASSERT_TRUE(lib.has_value()) << lib.error().text();
  EXPECT_EQ(extra_keys(lib->extra), (std::vector<std::string>{"Name", "downloadable", "extract", "url"}));
  EXPECT_EQ(json::write_compact(lib->extra.at("extract").get()), R"({"exclude":["META-INF/"]})");
  EXPECT_EQ(json::write_compact(lib->extra.at("downloadable").get()), "false");
  EXPECT_FALSE(lib->include_in_classpath);
  EXPECT_FALSE(lib->rules.has_value());
  // The later of an OS named twice wins; "${arch}" stays as written.
  ASSERT_TRUE(lib->natives.has_value());
  EXPECT_EQ(lib->natives->at("linux"), "natives-linux-${arch}");
  EXPECT_EQ(lib->natives->begin()->first, "linux");
  ASSERT_TRUE(lib->downloads && lib->downloads->classifiers);
  EXPECT_FALSE(lib->downloads->artifact.has_value());
  EXPECT_EQ(lib->downloads->classifiers->begin()->first, "a");

  auto empty = library_from_value(*json::parse_value(R"({"name":"g:a:1","downloads":{},"natives":{},"rules":[]})"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->downloads, LibraryDownloads{});
  EXPECT_TRUE(empty->natives && empty->natives->empty());
  EXPECT_TRUE(empty->rules && empty->rules->empty());
}

TEST(LibraryRead, ListsAndClassifierMaps) {
  EXPECT_EQ(read_library_list(*json::parse_value("{}")).error().text(), "invalid type: map, expected a sequence");
  EXPECT_EQ(read_library_list(*json::parse_value(R"([{"name":"a"},"b"])")).error().text(),
            "invalid type: string \"b\", expected struct Library");
  EXPECT_EQ(read_library_list(*json::parse_value(R"([{"name":"a"},{}])")).error().text(), "missing field `name`");
  auto list = read_library_list(*json::parse_value(R"([{"name":"b"},{"name":"a"}])"));
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "b");
  EXPECT_TRUE(read_library_list(*json::parse_value("[]"))->empty());

  EXPECT_FALSE(read_classifiers_map(*json::parse_value("null"))->has_value());
  EXPECT_EQ(read_classifiers_map(*json::parse_value("[]")).error().text(), "invalid type: sequence, expected a map");
  EXPECT_EQ(read_classifiers_map(*json::parse_value(R"({"n":{"url":"u"}})")).error().text(), "missing field `sha1`");
  auto map = read_classifiers_map(*json::parse_value(R"({"n":{"sha1":"s","url":"u"}})"));
  ASSERT_TRUE(map.has_value() && map->has_value());
  EXPECT_EQ((*map)->at("n").url, "u");
}

TEST(LibraryRead, FieldIdsByExactKey) {
  EXPECT_EQ(std::get<LibraryField>(library_field_id("name")), LibraryField::name);
  EXPECT_EQ(std::get<LibraryField>(library_field_id("include_in_classpath")), LibraryField::include_in_classpath);
  EXPECT_EQ(std::get<LibraryField>(library_field_id("rules")), LibraryField::rules);
  EXPECT_EQ(std::get<std::string>(library_field_id("Name")), "Name");
  EXPECT_EQ(std::get<std::string>(library_field_id("url")), "url");
}

}  // namespace
}  // namespace vantrel::core::minecraft
