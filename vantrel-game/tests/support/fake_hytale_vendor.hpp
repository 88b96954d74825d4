// The game vendor's account and game-session service as the Hytale extension uses it,
// played by an HTTPS fixture at vendor.test (and accounts.vendor.test) through the test
// network: device authorization, the token endpoint for both grants, the profile list and
// the session, each with the answers a test scripts, and every request recorded with the
// time it came.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "support/http_fixture.hpp"

namespace vantrel::game::testing {

// One recorded request, its form decoded.
struct VendorCall {
  std::string method;
  std::string path;
  std::map<std::string, std::string> form;
  std::optional<std::string> authorization;
  std::string body;
  std::chrono::steady_clock::time_point at;
};

// The fields of an application/x-www-form-urlencoded body.
[[nodiscard]] std::map<std::string, std::string> decode_form(const std::string& body);

class FakeHytaleVendor {
 public:
  FakeHytaleVendor();

  // The extension's settings with the vendor's addresses; `consoleSignIn` added when given.
  [[nodiscard]] core::json::Value settings(std::optional<core::json::Value> console_sign_in = std::nullopt) const;

  // Scripted answers. The token endpoint takes its answers in order; once they are used up
  // it answers 400 {"error":"invalid_request"}.
  void answer_token(int status, core::json::Value body);
  void answer_token_pending(int times);
  void answer_tokens(const std::string& access, const std::string& refresh);
  void set_device(core::json::Value answer);
  // The profile list for a request carrying "Bearer <access>"; 401 for any other.
  void set_profiles(const std::string& access, core::json::Value answer);
  // The session answer for "Bearer <access>"; by default 200 with tokens "s1" and "i1".
  void set_session(int status, std::string body);
  // The status of the session's end; 204 by default.
  void set_session_end(int status);

  [[nodiscard]] std::vector<VendorCall> calls() const;
  [[nodiscard]] std::vector<VendorCall> calls_to(const std::string& path) const;

 private:
  struct State {
    mutable std::mutex lock;  // guards every member
    std::deque<std::pair<int, std::string>> tokens;
    std::string device;
    std::string profiles_access = "a1";
    std::string profiles = R"({"profiles":[{"uuid":"u1","username":"Ann"}]})";
    int session_status = 200;
    std::string session = R"({"identityToken":"i1","sessionToken":"s1"})";
    int session_end_status = 204;
    std::vector<VendorCall> calls;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();

 public:
  test::HttpFixture fixture{test::shared_test_ca().server};
  test::TestNetworkScope network{fixture.port()};
};

}  // namespace vantrel::game::testing
