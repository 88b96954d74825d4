// The authenticated sessions of each account (a token's subject): a bounded number at a
// time, so that one token cannot hold an unbounded number of connections open.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vantrel::supervisor::device_ws {

inline constexpr std::size_t sessions_per_subject_limit = 32;

class SubjectSessions;

// One session's place under its subject; given back when dropped.
class SubjectSession {
 public:
  SubjectSession(std::shared_ptr<SubjectSessions> sessions, std::string subject)
      : sessions_(std::move(sessions)), subject_(std::move(subject)) {}
  SubjectSession(SubjectSession&& other) noexcept = default;
  SubjectSession& operator=(SubjectSession&&) = delete;
  SubjectSession(const SubjectSession&) = delete;
  SubjectSession& operator=(const SubjectSession&) = delete;
  ~SubjectSession();

 private:
  std::shared_ptr<SubjectSessions> sessions_;
  std::string subject_;
};

class SubjectSessions : public std::enable_shared_from_this<SubjectSessions> {
 public:
  explicit SubjectSessions(std::size_t limit) : limit_(limit) {}

  // A place for one more session of `subject`; nothing when it has `limit` already.
  [[nodiscard]] std::optional<SubjectSession> open(const std::string& subject);

 private:
  friend class SubjectSession;
  void close(const std::string& subject);

  const std::size_t limit_;
  std::mutex lock_;                          // guards `open_`
  std::map<std::string, std::size_t> open_;  // subjects with at least one session
};

}  // namespace vantrel::supervisor::device_ws
