#include "supervisor/thread.hpp"

#include <cxxabi.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <system_error>

namespace vantrel::supervisor {

std::string linux_thread_name(std::string_view name) {
  constexpr std::size_t max_bytes = 15;  // TASK_COMM_LEN less the terminating zero
  name = name.substr(0, name.find('\0'));
  if (name.size() <= max_bytes) return std::string(name);
  std::size_t cut = max_bytes;
  // Back off over continuation bytes so a multi-byte character is never split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

namespace detail {

std::optional<ThreadFailure> run_contained(void (*call)(void*), void* context) {
  try {
    call(context);
    return std::nullopt;
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must finish unwinding; nothing here cancels threads
  } catch (const std::exception& e) {
    return ThreadFailure{e.what()};
  } catch (...) {
    return ThreadFailure{"an exception of an unknown type"};
  }
}

namespace {

struct Start {
  std::string name;
  std::move_only_function<void()> body;
};

void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  if (!start->name.empty()) ::pthread_setname_np(::pthread_self(), start->name.c_str());
  start->body();  // contains its own exceptions
  return nullptr;
}

std::string error_text(int error) { return std::system_category().message(error); }

}  // namespace

std::expected<pthread_t, std::string> start_thread(const ThreadOptions& options, std::move_only_function<void()> body) {
  auto start = std::make_unique<Start>(Start{linux_thread_name(options.name), std::move(body)});

  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return std::unexpected(error_text(rc));
  struct AttrGuard {
    pthread_attr_t* attr;
    ~AttrGuard() { ::pthread_attr_destroy(attr); }
  } guard{&attr};

  if (options.stack_size != 0) {
    long page = ::sysconf(_SC_PAGESIZE);
    std::size_t page_size = page > 0 ? static_cast<std::size_t>(page) : 4096;
    std::size_t size = std::max<std::size_t>(options.stack_size, PTHREAD_STACK_MIN);
    size = (size + page_size - 1) / page_size * page_size;
    if (int rc = ::pthread_attr_setstacksize(&attr, size); rc != 0) return std::unexpected(error_text(rc));
  }

  pthread_t thread;
  if (int rc = ::pthread_create(&thread, &attr, &thread_main, start.get()); rc != 0) {
    return std::unexpected(error_text(rc));
  }
  start.release();  // now owned by the thread
  return thread;
}

}  // namespace detail
}  // namespace vantrel::supervisor
