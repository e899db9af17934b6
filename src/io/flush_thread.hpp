// Runs a writer's flushes on a thread of their own, so the thread that appends (the ring's only
// consumer) never waits for the disk.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "io/rf64_writer.hpp"

namespace velarion::io {

class FlushThread {
 public:
  FlushThread() = default;
  ~FlushThread();  // waits for the flush under way, then ends the thread
  FlushThread(const FlushThread&) = delete;
  FlushThread& operator=(const FlushThread&) = delete;

  // Called on the flushing thread each time a flush ended, once its result is ready (to wake
  // the thread that takes it); short and non-blocking, it runs under the thread's lock. Set it
  // before the first start().
  void on_end(std::function<void()> callback) { on_end_ = std::move(callback); }

  // Starts writer.flush_through(data_bytes) on the flushing thread and returns at once. Only
  // while !busy(). Until the flush ended and its result was taken (take_result() or wait()),
  // the writer stays where it is and nothing but appends touches it. Where no thread can be
  // started, the flush runs here and now.
  void start(AutoRf64Writer& writer, std::uint64_t data_bytes);
  // A flush was started and its result not taken yet.
  bool busy() const { return busy_; }
  // The result of the started flush when it has ended, taking it; nothing while it runs or
  // when none was started.
  std::optional<std::expected<void, std::string>> take_result();
  // Waits for the started flush and takes its result; success when none was started.
  std::expected<void, std::string> wait();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  // Under mutex_: the flush handed over and not yet begun, its result once it ended.
  AutoRf64Writer* writer_ = nullptr;
  std::uint64_t data_bytes_ = 0;
  std::optional<std::expected<void, std::string>> result_;
  bool quit_ = false;
  // The starting thread's own: a result is owed to it.
  bool busy_ = false;
  std::function<void()> on_end_;
  std::optional<std::thread> thread_;
};

}  // namespace velarion::io
