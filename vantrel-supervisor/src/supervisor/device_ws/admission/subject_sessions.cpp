#include "supervisor/device_ws/admission/subject_sessions.hpp"

namespace vantrel::supervisor::device_ws {

SubjectSession::~SubjectSession() {
  if (sessions_) sessions_->close(subject_);
}

std::optional<SubjectSession> SubjectSessions::open(const std::string& subject) {
  {
    std::lock_guard guard(lock_);
    std::size_t& count = open_[subject];
    if (count >= limit_) return std::nullopt;
    ++count;
  }
  return SubjectSession(shared_from_this(), subject);
}

void SubjectSessions::close(const std::string& subject) {
  std::lock_guard guard(lock_);
  const auto found = open_.find(subject);
  if (found == open_.end()) return;
  if (--found->second == 0) open_.erase(found);
}

}  // namespace vantrel::supervisor::device_ws
