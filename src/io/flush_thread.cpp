#include "io/flush_thread.hpp"

#include <system_error>
#include <utility>

namespace velarion::io {

FlushThread::~FlushThread() {
  if (!thread_) return;
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  thread_->join();  // a flush handed over is still carried out first
}

void FlushThread::start(AutoRf64Writer& writer, std::uint64_t data_bytes) {
  busy_ = true;
  if (!thread_) {
    try {
      thread_.emplace([this] { run(); });
    } catch (const std::system_error&) {
      // Without a thread of its own the flush still happens, only on the caller's time.
      std::lock_guard lock(mutex_);
      result_ = writer.flush_through(data_bytes);
      if (on_end_) on_end_();
      return;
    }
  }
  {
    std::lock_guard lock(mutex_);
    writer_ = &writer;
    data_bytes_ = data_bytes;
  }
  wake_.notify_all();
}

std::optional<std::expected<void, std::string>> FlushThread::take_result() {
  if (!busy_) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (!result_) return std::nullopt;
  busy_ = false;
  return std::exchange(result_, std::nullopt);
}

std::expected<void, std::string> FlushThread::wait() {
  if (!busy_) return {};
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return result_.has_value(); });
  busy_ = false;
  return *std::exchange(result_, std::nullopt);
}

void FlushThread::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return writer_ != nullptr || quit_; });
    if (writer_ == nullptr) return;
    AutoRf64Writer* writer = std::exchange(writer_, nullptr);
    const std::uint64_t data_bytes = data_bytes_;
    lock.unlock();
    auto flushed = writer->flush_through(data_bytes);
    lock.lock();
    result_ = std::move(flushed);
    // After the result is there (a wake-up before it could be taken for nothing and lost),
    // and before wait() returns, so the owner sees every call once it has the result.
    if (on_end_) on_end_();
    wake_.notify_all();
  }
}

}  // namespace velarion::io
