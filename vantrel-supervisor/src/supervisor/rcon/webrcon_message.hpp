// Reading one WebSocket RCON message as its pieces arrive, without ever holding it whole:
// the message is checked to be JSON as the program's reader reads it, and only what a
// reply is made of is kept: the text of the top-level object's Message, decoded, and
// whether its Identifier is 7. A message's text can be six times the size of the Message
// it carries (a control character is six bytes escaped), so holding the message first
// would cost several times the reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::supervisor {

class WebRconMessageReader {
 public:
  // A Message longer than `message_limit` bytes, decoded, makes the message too large.
  explicit WebRconMessageReader(std::size_t message_limit) : message_limit_(message_limit) {}

  // Reads the next piece of the message. Once the message has turned out not to be JSON,
  // or too large, the rest of it is passed over.
  void feed(std::string_view piece);
  // Whether the message's Message has outgrown the limit.
  [[nodiscard]] bool too_large() const { return too_large_; }
  // Bytes of Message text kept so far; feeding a piece adds at most the piece's size.
  [[nodiscard]] std::size_t kept() const { return message_.size(); }
  // After the last piece: the Message of a reply (a JSON object whose Identifier is the
  // integer 7; the empty text when its Message is missing or not a string), or nothing
  // for any other message. Gets the reader ready for the next message, whose Message
  // takes the buffer over.
  [[nodiscard]] std::optional<std::string> finish();

 private:
  enum class State : std::uint8_t {
    value,          // a value is due (white space first)
    after_value,    // a value has ended: ",", the closing bracket, or the end of the text
    key_or_close,   // just after "{": a key or "}"
    key,            // after ",": a key
    colon,          // after a key
    item_or_close,  // just after "[": a value or "]"
    string,         // inside a string
    escape,         // after a backslash
    hex,            // inside the four hex digits of \u
    low_backslash,  // after a high surrogate's escape: its low half's backslash is due
    low_u,          // ... and then its "u"
    utf8,           // inside a multi-byte character
    number,         // inside a number
    literal,        // inside true, false or null
    invalid,        // not JSON, or too large: the rest is passed over
  };
  // What the string being read is.
  enum class StringRole : std::uint8_t { other, top_key, nested_key, message };
  // Which top-level member the value being read belongs to.
  enum class Member : std::uint8_t { other, identifier, message };

  void step(unsigned char c);
  void string_bytes(std::string_view run);
  void start_value(unsigned char c);
  void end_value();
  void end_string();
  void end_number();
  void push_string_byte(char c);
  void push_code_point(std::uint32_t code_point);
  void fail() { state_ = State::invalid; }

  const std::size_t message_limit_;
  State state_ = State::value;
  bool too_large_ = false;
  // Open arrays ('[') and objects ('{'), outermost first.
  std::string open_;
  bool top_is_object_ = false;

  StringRole string_role_ = StringRole::other;
  Member member_ = Member::other;
  std::string key_;  // a top-level key as read, up to one byte past the longest one looked for

  // \u escapes: the digits read, their value, and a high surrogate waiting for its low half.
  int hex_digits_ = 0;
  std::uint32_t hex_value_ = 0;
  std::uint32_t high_surrogate_ = 0;
  // A multi-byte character: continuation bytes still due, and the bounds of the next one.
  int utf8_due_ = 0;
  unsigned char utf8_low_ = 0x80;
  unsigned char utf8_high_ = 0xBF;

  std::string number_;  // the number being read, as written
  std::string_view literal_;
  std::size_t literal_at_ = 0;

  bool identifier_is_seven_ = false;
  bool message_is_string_ = false;
  std::string message_;
};

}  // namespace vantrel::supervisor
