#include "supervisor/http/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/unicode.hpp"
#include "supervisor/http/client_state.hpp"
#include "supervisor/http/curl_global.hpp"
#include "supervisor/http/test_network.hpp"
#include "supervisor/http/transfer.hpp"
#include "supervisor/http/url.hpp"

namespace vantrel::supervisor::http {
namespace {

// Idle event loops a client keeps; each one may hold open connections.
constexpr std::size_t kIdleLoops = 8;

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool scheme_allowed(SchemeRule rule, std::string_view scheme) {
  if (scheme == "https") return true;
  return rule == SchemeRule::http_or_https && scheme == "http";
}

// A header value may not hold control characters other than tab, nor DEL: they would
// end the header line or smuggle another one in.
bool sendable_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

bool carries_body(Method method) { return method == Method::post || method == Method::patch; }

// The test network's fence: loopback addresses and the names it maps, nothing else.
std::optional<std::string> fence_refusal(const TestNetwork& network, const Origin& origin) {
  if (is_loopback_host(origin.host)) return std::nullopt;
  for (const auto& name : network.loopback_names) {
    if (core::unicode::to_ascii_lower(name) == origin.host) return std::nullopt;
  }
  return fmt::format("{} is outside the test network", origin.host);
}

struct Hop {
  std::unique_ptr<detail::Transfer> transfer;
  std::string url;
};

std::expected<Hop, SendError> send_hops(const ClientSettings& settings, const Request& request, const Wait& wait,
                                        EventLoop& loop) {
  const RedirectPolicy policy = settings.redirects ? settings.redirects : limit_redirects(10);
  const auto network = current_test_network();
  Request current = request;
  std::vector<std::string> visited{request.url};
  SendError::Kind refusal_kind = SendError::Kind::transport;  // a redirect target's faults are redirect faults

  for (;;) {
    auto origin = origin_of(current.url);
    if (!origin) return std::unexpected(SendError{refusal_kind, "the address is not an absolute URL with a host"});
    if (!scheme_allowed(settings.schemes, origin->scheme)) {
      return std::unexpected(SendError{refusal_kind, "URL scheme is not allowed"});
    }
    if (network) {
      if (auto refusal = fence_refusal(*network, *origin)) return std::unexpected(SendError{refusal_kind, *refusal});
    }

    detail::HopSetup setup;
    setup.url = current.url;
    setup.method = current.method;
    setup.user_agent = settings.user_agent;
    setup.connect_timeout = settings.connect_timeout;
    setup.schemes = settings.schemes;
    setup.test_network = network;
    bool has_content_type = false;
    for (const auto& header : current.headers) {
      if (!sendable_value(header.value)) {
        return std::unexpected(
            SendError{SendError::Kind::transport, "a header value holds a character that cannot be sent"});
      }
      has_content_type = has_content_type || core::unicode::equals_ascii_ignore_case(header.name, "Content-Type");
      setup.header_lines.push_back(header.name + ": " + header.value);
    }
    // libcurl would otherwise add its own Expect and, for a body, a form Content-Type.
    setup.header_lines.emplace_back("Expect:");
    if (carries_body(current.method) && !has_content_type) setup.header_lines.emplace_back("Content-Type:");
    if (carries_body(current.method)) setup.body = current.body ? *current.body : std::string();
    if (network && !is_loopback_host(origin->host)) {
      std::string host = origin->host;
      if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
      setup.resolve_entry = fmt::format("{}:{}:127.0.0.1", host, origin->port);
      if (origin->scheme == "https" && origin->port == 443 && network->standard_https_port) {
        setup.connect_to_entry = fmt::format("{}:443:127.0.0.1:{}", host, *network->standard_https_port);
      }
    }

    auto started = detail::Transfer::start(loop, std::move(setup));
    if (!started) return std::unexpected(SendError{SendError::Kind::transport, started.error()});
    std::unique_ptr<detail::Transfer> transfer = std::move(*started);
    switch (transfer->wait_for_head(wait)) {
      case detail::Transfer::WaitEnd::timed_out:
        return std::unexpected(SendError{SendError::Kind::timed_out, "operation timed out"});
      case detail::Transfer::WaitEnd::stopped:
        return std::unexpected(SendError{SendError::Kind::stopped, "the transfer was stopped"});
      case detail::Transfer::WaitEnd::ready: break;
    }
    if (!transfer->head_arrived()) {
      return std::unexpected(SendError{SendError::Kind::transport, transfer->error_text()});
    }

    int status = transfer->status();
    std::optional<std::string> target;
    if (is_redirect_status(status)) {
      for (const auto& [name, value] : transfer->headers()) {
        if (core::unicode::equals_ascii_ignore_case(name, "Location")) {
          target = resolve_reference(current.url, value);
          break;
        }
      }
    }
    // A redirect without a usable Location is the answer.
    if (!target) return Hop{std::move(transfer), current.url};

    transfer.reset();  // the redirect's own body is not wanted
    refusal_kind = SendError::Kind::redirect;
    if (auto refusal = policy(*target, visited)) return std::unexpected(SendError{SendError::Kind::redirect, *refusal});
    visited.push_back(*target);
    if (status == 301 || status == 302 || status == 303) {
      // As browsers do: the next request is a GET without the body.
      // A DELETE keeps its method except where the answer says to look elsewhere (303).
      const bool becomes_get = carries_body(current.method) || (current.method == Method::delete_ && status == 303);
      if (becomes_get) {
        current.method = Method::get;
        current.body.reset();
        std::erase_if(current.headers,
                      [](const Header& h) { return core::unicode::equals_ascii_ignore_case(h.name, "Content-Type"); });
      }
    }
    if (origin_of(*target) != origin) {
      std::erase_if(current.headers, [](const Header& h) { return h.sensitive; });
    }
    current.url = std::move(*target);
  }
}

}  // namespace

Wait Wait::at_most(std::chrono::milliseconds limit) {
  Wait wait;
  wait.deadline = std::chrono::steady_clock::now() + limit;
  return wait;
}

Wait Wait::until_stopped(std::function<bool()> stop, std::chrono::milliseconds slice) {
  Wait wait;
  wait.stop = std::move(stop);
  wait.slice = slice;
  return wait;
}

RedirectPolicy limit_redirects(std::size_t follows) {
  return [follows](std::string_view, std::span<const std::string> visited) -> std::optional<std::string> {
    // `visited` counts the requested address, so it holds k addresses at the k-th redirect.
    if (visited.size() > follows) return "too many redirects";
    return std::nullopt;
  };
}

void EventLoopDeleter::operator()(EventLoop* loop) const { delete loop; }

std::expected<EventLoopHandle, std::string> make_event_loop() {
  if (!ensure_curl_ready()) return std::unexpected("libcurl could not be initialised");
  EventLoopHandle loop(new EventLoop);
  loop->multi = curl_multi_init();
  if (loop->multi == nullptr) return std::unexpected("could not start an event loop");
  return loop;
}

namespace detail {

std::expected<std::unique_ptr<EventLoop>, std::string> ClientState::lease() {
  {
    std::lock_guard guard(pool_lock);
    if (!idle_loops.empty()) {
      auto loop = std::move(idle_loops.back());
      idle_loops.pop_back();
      return loop;
    }
  }
  auto loop = std::make_unique<EventLoop>();
  loop->multi = curl_multi_init();
  if (loop->multi == nullptr) return std::unexpected("could not start an event loop");
  return loop;
}

void ClientState::give_back(std::unique_ptr<EventLoop> loop) {
  std::unique_lock guard(pool_lock);
  if (idle_loops.size() < kIdleLoops) {
    idle_loops.push_back(std::move(loop));
    return;
  }
  guard.unlock();
  loop.reset();
}

}  // namespace detail

Client::Client(std::shared_ptr<detail::ClientState> state) : state_(std::move(state)) {}
Client::~Client() = default;

std::expected<std::shared_ptr<Client>, std::string> Client::build(ClientSettings settings) {
  if (!ensure_curl_ready()) return std::unexpected("libcurl could not be initialised");
  auto state = std::make_shared<detail::ClientState>();
  state->settings = std::move(settings);
  // One loop up front: a computer that cannot make one cannot use the client at all.
  auto loop = state->lease();
  if (!loop) return std::unexpected(loop.error());
  state->give_back(std::move(*loop));
  return std::shared_ptr<Client>(new Client(std::move(state)));
}

const ClientSettings& Client::settings() const { return state_->settings; }

std::expected<Response, SendError> Client::send(const Request& request, const Wait& wait) {
  auto loop = state_->lease();
  if (!loop) return std::unexpected(SendError{SendError::Kind::transport, loop.error()});
  auto hop = send_hops(state_->settings, request, wait, **loop);
  if (!hop) {
    state_->give_back(std::move(*loop));
    return std::unexpected(hop.error());
  }
  auto state = std::make_unique<detail::ResponseState>();
  state->owner = state_;
  state->leased_loop = std::move(*loop);
  state->transfer = std::move(hop->transfer);
  state->final_url = std::move(hop->url);
  return Response(std::move(state));
}

std::expected<Response, SendError> Client::send(const Request& request, const Wait& wait, EventLoop& loop) {
  auto hop = send_hops(state_->settings, request, wait, loop);
  if (!hop) return std::unexpected(hop.error());
  auto state = std::make_unique<detail::ResponseState>();
  state->transfer = std::move(hop->transfer);
  state->final_url = std::move(hop->url);
  return Response(std::move(state));
}

}  // namespace vantrel::supervisor::http
