#include "support/fake_hytale_vendor.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "core/unicode.hpp"

namespace vantrel::game::testing {

namespace {

std::string form_unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && core::unicode::ascii_hex_value(text[i + 1]) >= 0 &&
               core::unicode::ascii_hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(core::unicode::ascii_hex_value(text[i + 1]) * 16 +
                                      core::unicode::ascii_hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> decode_form(const std::string& body) {
  std::map<std::string, std::string> fields;
  std::size_t at = 0;
  while (at <= body.size() && !body.empty()) {
    std::size_t end = body.find('&', at);
    std::string_view pair = std::string_view(body).substr(at, end == std::string::npos ? std::string::npos : end - at);
    std::size_t equals = pair.find('=');
    fields[form_unescape(pair.substr(0, equals))] =
        equals == std::string_view::npos ? std::string() : form_unescape(pair.substr(equals + 1));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return fields;
}

FakeHytaleVendor::FakeHytaleVendor() {
  state_->device = core::json::Value{
      {"device_code", "d1"},
      {"user_code", "ABCD-EFGH"},
      {"verification_uri", "https://accounts.vendor.test/device"},
      {"verification_uri_complete", "https://accounts.vendor.test/device?code=ABCD-EFGH"},
      {"expires_in", 600},
      {"interval", 1}}.dump();
  auto record = [state = state_](const test::FixtureRequest& request) {
    VendorCall call{.method = request.method,
                    .path = request.path,
                    .form = {},
                    .authorization = request.header("authorization"),
                    .body = request.body,
                    .at = std::chrono::steady_clock::now()};
    if (request.header("content-type") == "application/x-www-form-urlencoded") call.form = decode_form(request.body);
    std::lock_guard guard(state->lock);
    state->calls.push_back(call);
    return call;
  };
  auto json_reply = [](int status, std::string body) {
    return test::FixtureReply::text(status, std::move(body), "application/json");
  };

  fixture.route("/device", [record, json_reply, state = state_](const test::FixtureRequest& request) {
    (void)record(request);
    std::lock_guard guard(state->lock);
    return json_reply(200, state->device);
  });
  fixture.route("/token", [record, json_reply, state = state_](const test::FixtureRequest& request) {
    (void)record(request);
    std::lock_guard guard(state->lock);
    if (state->tokens.empty()) return json_reply(400, R"({"error":"invalid_request"})");
    auto [status, body] = state->tokens.front();
    state->tokens.pop_front();
    return json_reply(status, body);
  });
  fixture.route("/profiles", [record, json_reply, state = state_](const test::FixtureRequest& request) {
    const VendorCall call = record(request);
    std::lock_guard guard(state->lock);
    if (call.authorization != "Bearer " + state->profiles_access) return json_reply(401, R"({"error":"unauthorized"})");
    return json_reply(200, state->profiles);
  });
  fixture.route("/session/new", [record, json_reply, state = state_](const test::FixtureRequest& request) {
    const VendorCall call = record(request);
    std::lock_guard guard(state->lock);
    if (call.authorization != "Bearer " + state->profiles_access) return json_reply(401, R"({"error":"unauthorized"})");
    return json_reply(state->session_status, state->session);
  });
  fixture.route("/session", [record, state = state_](const test::FixtureRequest& request) {
    const VendorCall call = record(request);
    std::lock_guard guard(state->lock);
    const bool known = call.authorization == "Bearer s1";
    return test::FixtureReply::text(known ? state->session_end_status : 401, "");
  });
}

core::json::Value FakeHytaleVendor::settings(std::optional<core::json::Value> console_sign_in) const {
  core::json::Value settings = {{"clientId", "hytale-server"},
                                {"scope", "openid offline auth:server"},
                                {"deviceUrl", "https://accounts.vendor.test/device"},
                                {"tokenUrl", "https://vendor.test/token"},
                                {"profilesUrl", "https://vendor.test/profiles"},
                                {"sessionUrl", "https://vendor.test/session"}};
  if (console_sign_in) settings["consoleSignIn"] = std::move(*console_sign_in);
  return settings;
}

void FakeHytaleVendor::answer_token(int status, core::json::Value body) {
  std::lock_guard guard(state_->lock);
  state_->tokens.emplace_back(status, body.dump());
}

void FakeHytaleVendor::answer_token_pending(int times) {
  for (int i = 0; i < times; ++i) answer_token(400, {{"error", "authorization_pending"}});
}

void FakeHytaleVendor::answer_tokens(const std::string& access, const std::string& refresh) {
  answer_token(200, {{"access_token", access}, {"refresh_token", refresh}, {"token_type", "Bearer"}});
}

void FakeHytaleVendor::set_device(core::json::Value answer) {
  std::lock_guard guard(state_->lock);
  state_->device = answer.dump();
}

void FakeHytaleVendor::set_profiles(const std::string& access, core::json::Value answer) {
  std::lock_guard guard(state_->lock);
  state_->profiles_access = access;
  state_->profiles = answer.dump();
}

void FakeHytaleVendor::set_session(int status, std::string body) {
  std::lock_guard guard(state_->lock);
  state_->session_status = status;
  state_->session = std::move(body);
}

void FakeHytaleVendor::set_session_end(int status) {
  std::lock_guard guard(state_->lock);
  state_->session_end_status = status;
}

std::vector<VendorCall> FakeHytaleVendor::calls() const {
  std::lock_guard guard(state_->lock);
  return state_->calls;
}

std::vector<VendorCall> FakeHytaleVendor::calls_to(const std::string& path) const {
  std::vector<VendorCall> found;
  for (auto& call : calls()) {
    if (call.path == path) found.push_back(std::move(call));
  }
  return found;
}

}  // namespace vantrel::game::testing
