#include "supervisor/rcon/kept_connections.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "supervisor/rcon/failure_texts.hpp"
#include "supervisor/rcon/source_rcon.hpp"

namespace vantrel::supervisor {
namespace {

struct KeptConnection {
  // Held for one whole command (connect, write, read); guards `connection`.
  std::timed_mutex lock;
  RconConnection connection;
};

struct Registry {
  // Held only to find, make or remove an entry; guards `entries`.
  std::mutex lock;
  std::unordered_map<std::string, std::shared_ptr<KeptConnection>> entries;
};

// Made on first use and never destroyed, so that a command still running on another
// thread while the process exits cannot find it gone.
Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

std::string key_of(const RconTarget& target) {
  std::string key = target.address;
  key.push_back('\0');
  key += target.password;
  return key;
}

std::string text_of(RconFailure failure) {
  switch (failure.kind) {
    case RconFailure::Kind::lost: return rcon_not_answering_error();
    case RconFailure::Kind::no_reply: return rcon_no_reply_error();
    case RconFailure::Kind::text: break;
  }
  return std::move(failure.text);
}

std::expected<std::string, std::string> command_on_own_connection(const RconTarget& target, std::string_view command,
                                                                  std::chrono::seconds limit, RconReplyShare* share) {
  auto connection = rcon_open_connection(target, limit);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto reply = rcon_command_on_connection(*connection, command, limit, share);
  if (!reply) return std::unexpected(text_of(std::move(reply.error())));
  return std::move(*reply);
}

}  // namespace

std::expected<std::string, std::string> rcon_tcp_command(const RconTarget& target, std::string_view command,
                                                         std::chrono::seconds limit, RconReplyShare* share) {
  if (command.size() > rcon_max_command_bytes) return std::unexpected(std::string(rcon_text::too_long));

  std::shared_ptr<KeptConnection> entry;
  {
    Registry& kept = registry();
    std::lock_guard guard(kept.lock);
    auto& slot = kept.entries[key_of(target)];
    if (!slot) slot = std::make_shared<KeptConnection>();
    entry = slot;
  }

  // One slow command delays another to the same server by at most this much.
  const auto wait_limit = std::min(std::chrono::milliseconds(limit.count() * 250), std::chrono::milliseconds(500));
  std::unique_lock guard(entry->lock, std::defer_lock);
  if (!guard.try_lock_for(wait_limit)) return command_on_own_connection(target, command, limit, share);

  RconConnection& connection = entry->connection;
  const bool existed = connection.socket.is_open();
  if (!existed) {
    auto opened = rcon_open_connection(target, limit);
    if (!opened) return std::unexpected(std::move(opened.error()));
    connection = std::move(*opened);
  }
  auto reply = rcon_command_on_connection(connection, command, limit, share);
  if (!reply && reply.error().kind == RconFailure::Kind::lost && existed) {
    // A kept connection goes stale when the server restarts; one fresh login and a
    // second try tell that apart from a server that is really gone.
    connection.socket.close();
    auto opened = rcon_open_connection(target, limit);
    if (!opened) return std::unexpected(std::move(opened.error()));
    connection = std::move(*opened);
    reply = rcon_command_on_connection(connection, command, limit, share);
  }
  if (!reply) {
    connection.socket.close();
    return std::unexpected(text_of(std::move(reply.error())));
  }
  return std::move(*reply);
}

void forget_rcon_connection(const RconTarget& target) {
  Registry& kept = registry();
  std::lock_guard guard(kept.lock);
  kept.entries.erase(key_of(target));
}

}  // namespace vantrel::supervisor
