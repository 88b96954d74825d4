#include "game/protocol/request_line.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantrel::game::protocol {
namespace {

// The lines a peer receives for a line, as the worker's sink would write them.
std::string answer_lines(const RequestLine& result) {
  const auto* bad = std::get_if<line::BadFields>(&result);
  if (bad == nullptr) return "";
  std::string out;
  for (const Event& e : bad_fields_events(*bad)) out += format_event_line(e);
  return out;
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

RequestId numbered(std::variant<std::string, std::uint64_t, std::int64_t, double> value) {
  RequestId id;
  id.value = std::move(value);
  return id;
}

TEST(RequestLine, ReadsEveryFormOfARequest) {
  struct Case {
    std::string line;
    Command expected;
  };
  const std::vector<Case> cases = {
      {R"({"cmd":"stop","serverId":"s"})", command::Stop{"s"}},
      {R"({"serverId":"s","cmd":"stop"})", command::Stop{"s"}},
      {R"(["stop","s"])", command::Stop{"s"}},
      {"  {\"cmd\":\"stop\",\"serverId\":\"s\"}  \r\n", command::Stop{"s"}},
      {R"({"cmd":"stop","serverId":"s","reqId":"r","extra":{"a":[1,null]}})", command::Stop{"s"}},
      {R"({"cmd":"status","extra":[1,{"a":null}],"other":5,"serverId":7})", command::Status{}},
      {R"(["status",1,"two",null])", command::Status{}},
      {R"({"cmd":"shutdown","shutdown":true})", command::Shutdown{}},
      {R"({"cmd":"STOP","serverId":"s"})", command::Unknown{"STOP"}},
      {R"({"cmd":"","x":1,"y":2})", command::Unknown{""}},
      {R"(["reboot","s"])", command::Unknown{"reboot"}},
      {R"({"cmd":"hello"})", command::Hello{0, {}}},
      {R"({"cmd":"hello","protocol":1,"sealKey":" ABCDEF "})", command::Hello{1, " ABCDEF "}},
      {R"({"cmd":"hello","protocol":4294967295,"sealKey":null})", command::Hello{4294967295u, {}}},
      {R"(["hello",1])", command::Hello{1, {}}},
      {R"(["hello"])", command::Hello{0, {}}},
      {R"({"cmd":"start-tunnel","serverId":"s","binPath":"/bin/proxy","confPath":"/c.conf"})",
       command::StartTunnel{"s", "/bin/proxy", "/c.conf"}},
      {R"(["start-tunnel","s","/bin/proxy","/c.conf"])", command::StartTunnel{"s", "/bin/proxy", "/c.conf"}},
      {R"({"cmd":"console","serverId":"s","command":"say hi","reqId":"r1"})", command::Console{"s", "say hi", "r1"}},
      {R"({"cmd":"console","serverId":"s","command":"list","reqId":null})", command::Console{"s", "list", {}}},
      {R"(["console","s","list"])", command::Console{"s", "list", {}}},
      {R"({"cmd":"console","serverId":"s","command":"list","reqId":7})",
       command::Console{"s", "list", numbered(std::uint64_t{7})}},
      {R"({"cmd":"console","serverId":"s","command":"list","reqId":-7})",
       command::Console{"s", "list", numbered(std::int64_t{-7})}},
      {R"({"cmd":"console","serverId":"s","command":"list","reqId":7.5})",
       command::Console{"s", "list", numbered(7.5)}},
      {R"({"cmd":"extension-status","extension":"hytale","runtimeRoot":"/r","reqId":"q"})",
       command::ExtensionStatus{"hytale", "/r", "q"}},
      {R"({"cmd":"extension-status","extension":"hytale"})", command::ExtensionStatus{"hytale", "", {}}},
      {R"({"cmd":"extension-forget","extension":"palworld","runtimeRoot":"/r"})",
       command::ExtensionForget{"palworld", "/r", {}}},
      {R"(["extension-forget","palworld","/r","q"])", command::ExtensionForget{"palworld", "/r", "q"}},
      {R"({"cmd":"prompt-answer","serverId":"s","promptId":"p","value":"yes"})",
       command::PromptAnswer{"s", "p", "yes"}},
      {R"(["prompt-answer","s","p","yes"])", command::PromptAnswer{"s", "p", "yes"}},
  };
  for (const auto& c : cases) {
    RequestLine result = parse_command_line(c.line);
    const auto* command = std::get_if<Command>(&result);
    ASSERT_NE(command, nullptr) << c.line << " gave outcome " << result.index();
    EXPECT_EQ(*command, c.expected) << c.line;
  }
}

TEST(RequestLine, DropsJsonThatIsNoRequest) {
  for (std::string_view text : {
           R"({"serverId":"s"})",
           R"({"cmd":5,"serverId":"s"})",
           R"({"cmd":null})",
           R"({"cmd":["stop"]})",
           R"([1,2,3])",
           R"([])",
           R"(["stop"])",  // an array whose fields do not read is not an object: dropped
           R"(["console","s"])",
           R"("stop")",
           R"(null)",
           R"(5)",
       }) {
    EXPECT_TRUE(std::holds_alternative<line::NotARequest>(parse_command_line(text))) << text;
  }
}

TEST(RequestLine, ReportsLinesThatAreNotJson) {
  struct Case {
    std::string line;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value"},
      {"\n", "EOF while parsing a value"},
      {"   \r\n", "EOF while parsing a value"},
      {R"({"cmd":"status"}{"cmd":"status"})", "trailing characters"},
      {R"({"cmd":"stop","serverId":"s"} x)", "trailing characters"},
      {R"({"cmd":"stop",)", "EOF while parsing a value"},
      {"{\"cmd\":\"st\xff\"}", "invalid unicode code point"},
      {"{\"cmd\":\"status\",\"x\":" + nested_arrays(128) + "}", "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    RequestLine result = parse_command_line(c.line);
    const auto* not_json = std::get_if<line::NotJson>(&result);
    ASSERT_NE(not_json, nullptr) << c.line << " gave outcome " << result.index();
    EXPECT_EQ(not_json->error.message, c.message) << c.line;
  }
}

TEST(RequestLine, NestingUpTo128LevelsReads) {
  std::string deepest = "{\"cmd\":\"status\",\"x\":" + nested_arrays(127) + "}";
  EXPECT_TRUE(std::holds_alternative<Command>(parse_command_line(deepest)));
  std::string deepest_array = nested_arrays(128);
  EXPECT_TRUE(std::holds_alternative<line::NotARequest>(parse_command_line(deepest_array)));
  EXPECT_TRUE(std::holds_alternative<line::NotJson>(parse_command_line(nested_arrays(129))));
}

TEST(RequestLine, LinesLongerThanOneMebibyteAreRefusedUnread) {
  const std::string head = R"({"cmd":"stop","serverId":")";
  const std::string tail = "\"}\n";
  std::string exact = head + std::string(kMaxRequestLineBytes - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(exact.size(), 1'048'576u);
  RequestLine read = parse_command_line(exact);
  ASSERT_TRUE(std::holds_alternative<Command>(read));
  EXPECT_EQ(std::get<command::Stop>(std::get<Command>(read)).server_id.size(),
            exact.size() - head.size() - tail.size());

  std::string over = head + std::string(kMaxRequestLineBytes - head.size() - tail.size() + 1, 'a') + tail;
  EXPECT_TRUE(std::holds_alternative<line::TooLong>(parse_command_line(over)));
  // Not parsed at all: even text that is not JSON is only too long.
  EXPECT_TRUE(std::holds_alternative<line::TooLong>(parse_command_line(std::string(kMaxRequestLineBytes + 1, '['))));
}

TEST(RequestLine, AnswersRequestsWhoseFieldsDoNotRead) {
  struct Case {
    std::string line;
    std::string answer;
  };
  const std::string e = R"({"event":"error",)";
  const std::vector<Case> cases = {
      {R"({"cmd":"stop"})",
       e + R"("code":"descriptor_invalid","message":"The stop request has missing or invalid fields."})"
           "\n"},
      {R"({"cmd":"stop","serverId":7})",
       e + R"("code":"descriptor_invalid","message":"The stop request has missing or invalid fields."})"
           "\n"},
      {R"({"cmd":"stop","reqId":"r"})",
       e + R"("code":"descriptor_invalid","message":"The stop request has missing or invalid fields."})"
           "\n"},
      {R"({"cmd":"console","serverId":"s","reqId":"r"})",
       e + R"("serverId":"s","code":"descriptor_invalid","message":"The console request has missing or invalid fields."})"
           "\n"
           R"({"event":"console-response","serverId":"s","reqId":"r","response":"The console request has missing or invalid fields."})"
           "\n"},
      {R"({"cmd":"console","serverId":"s","reqId":"r","command":5})",
       e + R"("serverId":"s","code":"descriptor_invalid","message":"The console request has missing or invalid fields."})"
           "\n"
           R"({"event":"console-response","serverId":"s","reqId":"r","response":"The console request has missing or invalid fields."})"
           "\n"},
      {R"({"cmd":"console","reqId":"r","command":"list"})",
       e + R"("code":"descriptor_invalid","message":"The console request has missing or invalid fields."})"
           "\n"},
      {R"({"cmd":"console","serverId":"s","reqId":7})",
       e + R"("serverId":"s","code":"descriptor_invalid","message":"The console request has missing or invalid fields."})"
           "\n"
           R"({"event":"console-response","serverId":"s","reqId":7,"response":"The console request has missing or invalid fields."})"
           "\n"},
      {R"({"cmd":"console","serverId":"s","reqId":-2.5})",
       e + R"("serverId":"s","code":"descriptor_invalid","message":"The console request has missing or invalid fields."})"
           "\n"
           R"({"event":"console-response","serverId":"s","reqId":-2.5,"response":"The console request has missing or invalid fields."})"
           "\n"},
      {R"({"cmd":"console","serverId":"s","command":"list","reqId":true})",
       e + R"("serverId":"s","code":"descriptor_invalid","message":"The console request has missing or invalid fields."})"
           "\n"},
      {R"({"cmd":"extension-forget","reqId":"r"})",
       e + R"("code":"descriptor_invalid","message":"The extension-forget request has missing or invalid fields.","reqId":"r"})"
           "\n"},
      {R"({"cmd":"extension-status","extension":"hytale","runtimeRoot":null,"reqId":"r","serverId":"s"})",
       e + R"("serverId":"s","code":"descriptor_invalid","message":"The extension-status request has missing or invalid fields.","reqId":"r"})"
           "\n"},
      {R"({"cmd":"extension-status","reqId":5})",
       e + R"("code":"descriptor_invalid","message":"The extension-status request has missing or invalid fields."})"
           "\n"},
      {R"({"cmd":"hello","protocol":1.0})",
       e + R"("code":"descriptor_invalid","message":"The hello request has missing or invalid fields."})"
           "\n"},
      {R"({"cmd":"hello","protocol":-1})",
       e + R"("code":"descriptor_invalid","message":"The hello request has missing or invalid fields."})"
           "\n"},
      {R"({"cmd":"hello","protocol":4294967296})",
       e + R"("code":"descriptor_invalid","message":"The hello request has missing or invalid fields."})"
           "\n"},
      {R"({"cmd":"hello","protocol":null})",
       e + R"("code":"descriptor_invalid","message":"The hello request has missing or invalid fields."})"
           "\n"},
      {R"({"cmd":"start-tunnel","serverId":"s","binPath":"/p"})",
       e + R"("serverId":"s","code":"descriptor_invalid","message":"The start-tunnel request has missing or invalid fields."})"
           "\n"},
      {R"({"cmd":"prompt-answer","serverId":"s","promptId":"p","value":true})",
       e + R"("serverId":"s","code":"descriptor_invalid","message":"The prompt-answer request has missing or invalid fields."})"
           "\n"},
      {R"({"cmd":"fetch","serverId":"s","descriptor":{},"runtimeRoot":"/r","licenceAccepted":"yes"})",
       e + R"("serverId":"s","code":"descriptor_invalid","message":"The fetch request has missing or invalid fields."})"
           "\n"},
      {R"({"cmd":"start","serverId":"s","descriptor":{},"serverDir":"d","runtimeRoot":"/r","settings":null})",
       e + R"("serverId":"s","code":"descriptor_invalid","message":"The start request has missing or invalid fields."})"
           "\n"},
      {R"({"cmd":"start-minecraft","serverId":"s","workingDir":"d","exePath":"bedrock_server"})",
       e + R"("serverId":"s","code":"descriptor_invalid","message":"The start-minecraft request has missing or invalid fields."})"
           "\n"},
  };
  for (const auto& c : cases) {
    RequestLine result = parse_command_line(c.line);
    ASSERT_TRUE(std::holds_alternative<line::BadFields>(result)) << c.line << " gave outcome " << result.index();
    EXPECT_EQ(answer_lines(result), c.answer) << c.line;
  }
}

TEST(RequestLine, RefusesALineThatNamesAFieldTwiceWhateverItAsks) {
  struct Case {
    std::string line;
    std::string answer;
  };
  const std::string e = R"({"event":"error",)";
  const std::string cmd_twice = R"("message":"The request names the field \"cmd\" more than once.")";
  const std::vector<Case> cases = {
      // The plain reading would keep the last: a status would become a shutdown.
      {R"({"cmd":"status","cmd":"shutdown"})", e + R"("code":"descriptor_invalid",)" + cmd_twice + "}\n"},
      {R"({"cmd":"status","cmd":"status"})", e + R"("code":"descriptor_invalid",)" + cmd_twice + "}\n"},
      {R"({"cmd":"Stop","serverId":7,"cmd":"stop","cmd":"bogus"})",
       e + R"("code":"descriptor_invalid",)" + cmd_twice + "}\n"},
      {R"({"cmd":"stop","cmd":"stop","serverId":"s"})",
       e + R"("serverId":"s","code":"descriptor_invalid",)" + cmd_twice + "}\n"},
      // What the answer names is the plain reading's.
      {R"({"cmd":"stop","serverId":"a","serverId":"b"})",
       e + R"("serverId":"b","code":"descriptor_invalid","message":"The request names the field \"serverId\" more than once."})"
           "\n"},
      // Members that a command would ignore, and commands without fields, are no exception.
      {R"({"cmd":"status","extra":[1,{"a":null}],"extra":5,"serverId":7})",
       e + R"("code":"descriptor_invalid","message":"The request names the field \"extra\" more than once."})"
           "\n"},
      {R"({"cmd":"shutdown","x":1,"x":2})",
       e + R"("code":"descriptor_invalid","message":"The request names the field \"x\" more than once."})"
           "\n"},
      {R"({"cmd":"","x":1,"x":2})",
       e + R"("code":"descriptor_invalid","message":"The request names the field \"x\" more than once."})"
           "\n"},
      {R"({"x":{"y":1,"y":2}})",
       e + R"("code":"descriptor_invalid","message":"The request names the field \"y\" more than once."})"
           "\n"},
      // Nested, in a record or in a JSON value, and in the array form.
      {R"({"cmd":"start","serverId":"s","descriptor":{"id":"a","name":"n","id":"b"},"serverDir":"d","runtimeRoot":"/r"})",
       e + R"("serverId":"s","code":"descriptor_invalid","message":"The request names the field \"id\" more than once."})"
           "\n"},
      {R"(["stop","s",{"a":[{"b":1,"b":2}]}])",
       e + R"("code":"descriptor_invalid","message":"The request names the field \"b\" more than once."})"
           "\n"},
      // The console request is still answered where its client waits, and an extension
      // request with its request id.
      {R"({"cmd":"console","serverId":"s","command":"list","reqId":"r","command":"stop"})",
       e + R"("serverId":"s","code":"descriptor_invalid","message":"The request names the field \"command\" more than once."})"
           "\n"
           R"({"event":"console-response","serverId":"s","reqId":"r","response":"The request names the field \"command\" more than once."})"
           "\n"},
      {R"({"cmd":"extension-forget","extension":"a","extension":"b","reqId":"q"})",
       e + R"("code":"descriptor_invalid","message":"The request names the field \"extension\" more than once.","reqId":"q"})"
           "\n"},
  };
  for (const auto& c : cases) {
    RequestLine result = parse_command_line(c.line);
    ASSERT_TRUE(std::holds_alternative<line::BadFields>(result)) << c.line << " gave outcome " << result.index();
    EXPECT_EQ(answer_lines(result), c.answer) << c.line;
  }
}

TEST(RequestLine, BadFieldsKeepWhatTheLineNamed) {
  RequestLine result = parse_command_line(R"({"cmd":"console","serverId":"a","reqId":"x","serverId":"b","reqId":"y"})");
  const auto* bad = std::get_if<line::BadFields>(&result);
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->cmd, "console");
  EXPECT_EQ(bad->server_id, "b");
  EXPECT_EQ(bad->req_id, "y");
  EXPECT_EQ(bad->error.message, "duplicate field `serverId`");
}

}  // namespace
}  // namespace vantrel::game::protocol
