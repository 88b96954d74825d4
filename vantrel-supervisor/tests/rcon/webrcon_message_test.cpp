#include "supervisor/rcon/webrcon_message.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json/parse.hpp"

namespace vantrel::supervisor {
namespace {

// What the whole message says when the program's JSON reader reads it at once: the
// Message of a reply, or nothing for any other message.
std::optional<std::string> read_whole(std::string_view text) {
  auto value = core::json::parse_value(text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto identifier = value->find("Identifier");
  if (identifier == value->end() || !identifier->is_number_unsigned() || identifier->get<std::uint64_t>() != 7) {
    return std::nullopt;
  }
  const auto message = value->find("Message");
  if (message == value->end() || !message->is_string()) return std::string();
  return message->get<std::string>();
}

std::optional<std::string> read_in_pieces(WebRconMessageReader& reader, std::string_view text, std::size_t split) {
  reader.feed(text.substr(0, split));
  reader.feed(text.substr(split));
  return reader.finish();
}

std::string nested(std::size_t depth) {
  return R"({"Identifier":7,"Message":"deep","Extra":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
         "}";
}

// However the message is cut into pieces, the reader finds what reading it whole finds:
// replies and their Messages, and which texts are not JSON at all.
TEST(WebRconMessageReader, ReadsInPiecesWhatTheWholeMessageSays) {
  const std::vector<std::string> messages = {
      R"({"Identifier":7,"Message":"the answer","Type":"Generic","Stacktrace":""})",
      R"({"Message":"before the identifier","Identifier":7})",
      R"( { "Identifier" : 7 , "Message" : "spaced" } )",
      R"({"Identifier":7})",
      R"({"Identifier":7,"Message":42})",
      R"({"Identifier":7,"Message":null})",
      R"({"Identifier":7,"Message":{"nested":"object"}})",
      R"({"Identifier":7,"Message":"first","Message":"last wins"})",
      R"({"Identifier":7,"Message":"text","Message":false})",
      R"({"Identifier":7,"Identifier":8,"Message":"not ours in the end"})",
      R"({"Identifier":8,"Identifier":7,"Message":"ours in the end"})",
      R"({"Identifier":7.0,"Message":"float"})",
      R"({"Identifier":7e0,"Message":"exponent"})",
      R"({"Identifier":-7,"Message":"negative"})",
      R"({"Identifier":"7","Message":"string"})",
      R"({"Identifier":70,"Message":"seventy"})",
      R"({"Identifier":07,"Message":"leading zero"})",
      R"({"Identifier":[7],"Message":"array"})",
      R"({"Inner":{"Identifier":7,"Message":"deeper down"}})",
      R"({"Identifierx":7,"Message":"other key"})",
      R"({"Identifie":7,"Message":"shorter key"})",
      R"({"Identi\u0066ier":7,"Message":"escaped key"})",
      R"([7,"array"])",
      R"("Identifier")",
      "7",
      R"({"Identifier":7,"Message":"escapes \" \\ \/ \b \f \n \r \t \u0001 \u00e9 \u20ac \ud83d\ude00"})",
      "{\"Identifier\":7,\"Message\":\"bytes \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}",
      R"({"Identifier":7,"Message":"\u0000 in the middle"})",
      R"({"Identifier":7,"Big":123456789012345678901234567890,"Small":-0.5e-3,"Message":"numbers"})",
      R"({"Identifier":7,"Flags":[true,false,null],"Message":"literals"})",
      R"({"Identifier":7,"Message":"empty containers","A":{},"B":[],"C":[{}]})",
      nested(126),
      nested(127),
      // Not JSON, or not as the program reads it:
      "",
      "   ",
      "not json at all",
      R"({"Identifier":7,"Message":"trailing"} x)",
      R"({"Identifier":7,"Message":"comma",})",
      R"({"Identifier":7,"Message":"open")",
      R"({"Identifier":7,"Message":"list","L":[1,]})",
      R"({"Identifier":7 "Message":"no comma"})",
      R"({Identifier:7,"Message":"bare key"})",
      R"({"Identifier":7,"Message":"bad escape \x"})",
      R"({"Identifier":7,"Message":"short hex \u12"})",
      R"({"Identifier":7,"Message":"lone low \udc00"})",
      R"({"Identifier":7,"Message":"lone high \ud800 then text"})",
      R"({"Identifier":7,"Message":"high then other \ud800\u0041"})",
      "{\"Identifier\":7,\"Message\":\"raw control \x01\"}",
      "{\"Identifier\":7,\"Message\":\"overlong \xc0\xaf\"}",
      "{\"Identifier\":7,\"Message\":\"surrogate bytes \xed\xa0\x80\"}",
      "{\"Identifier\":7,\"Message\":\"past unicode \xf4\x90\x80\x80\"}",
      "{\"Identifier\":7,\"Message\":\"cut short \xe2\x82\"}",
      "{\"Identifier\":7,\"Message\":\"stray continuation \x80\"}",
      R"({"Identifier":7,"Message":"huge","N":1e999})",
      R"({"Identifier":7,"Message":"minus alone","N":-})",
      R"({"Identifier":7,"Message":"dot","N":1.})",
      R"({"Identifier":7,"Message":"exponent alone","N":1e})",
      R"({"Identifier":7,"Message":"two dots","N":1.2.3})",
      R"({"Identifier":7,"Message":"literal","F":tru})",
      R"({"Identifier":7,"Message":"literal","F":truex})",
      "\xef\xbb\xbf{\"Identifier\":7,\"Message\":\"byte order mark\"}",
      nested(128),
  };
  for (const std::string& text : messages) {
    SCOPED_TRACE(text.size() > 200 ? text.substr(0, 200) : text);
    const auto whole = read_whole(text);
    WebRconMessageReader reader(1024);
    for (std::size_t split = 0; split <= text.size(); ++split) {
      ASSERT_EQ(read_in_pieces(reader, text, split), whole) << "cut at " << split;
    }
    // One byte at a time, the same reader again: it starts afresh with every message.
    for (const char c : text) reader.feed(std::string_view(&c, 1));
    EXPECT_EQ(reader.finish(), whole);
  }
}

// A Message past the limit makes the message too large as soon as it is read; up to the
// limit, whatever its escapes, it is the reply.
TEST(WebRconMessageReader, AMessagePastTheLimitIsTooLarge) {
  const std::string control_characters(1000, '\x01');
  std::string escaped;
  for (std::size_t i = 0; i < control_characters.size(); ++i) escaped += "\\u0001";
  struct Case {
    const char* what;
    std::string message;  // as written in the text
    std::optional<std::string> reply;
  };
  const Case cases[] = {
      {"at the limit", std::string(1000, 'x'), std::string(1000, 'x')},
      {"escaped to six times the limit", escaped, control_characters},
      {"one byte past", std::string(1001, 'x'), std::nullopt},
      {"one escaped byte past", escaped + "\\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WebRconMessageReader reader(1000);
    reader.feed(R"({"Identifier":7,"Message":")");
    for (std::size_t at = 0; at < c.message.size(); at += 97) reader.feed(std::string_view(c.message).substr(at, 97));
    EXPECT_EQ(reader.too_large(), !c.reply.has_value());
    EXPECT_LE(reader.kept(), 1000u);
    reader.feed(R"("})");
    EXPECT_EQ(reader.finish(), c.reply);
    EXPECT_FALSE(reader.too_large()) << "the next message starts afresh";
  }
}

}  // namespace
}  // namespace vantrel::supervisor
