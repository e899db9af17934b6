// The take's start, poll and stop sequences.
#include "take/take.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "backend/device_backend.hpp"
#include "take/output_location.hpp"

namespace velarion::take {

namespace {

using FileIdentity = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

std::string absolute_path(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

}  // namespace

struct Take::Running {
  TakeSpec spec;
  backend::AudioBackend* backend = nullptr;
  io::WorkerShared cells;
  backend::AudioStats stats;
  std::optional<io::WorkerHandle> worker;
  std::string path;  // the name the file got
  std::optional<FileIdentity> identity;
  Clock::time_point last_source_check{};
  std::optional<TakeOutcome> outcome;  // once stopped
};

Take::Take(std::unique_ptr<Running> running) : running_(std::move(running)) {}
Take::Take(Take&&) noexcept = default;

Take& Take::operator=(Take&& other) noexcept {
  if (this != &other) {
    if (running_) (void)stop();
    running_ = std::move(other.running_);
  }
  return *this;
}

Take::~Take() {
  // A take nobody stopped still ends with a finalized file and a joined worker.
  if (running_) (void)stop();
}

std::expected<Take, std::string> Take::start(TakeSpec spec, backend::AudioBackend& backend,
                                             io::WorkerShared cells) {
  if (spec.sources.empty()) return std::unexpected(std::string("No device selected"));
  // Started where it cannot write, a relative path goes to the user's recordings folder.
  auto resolved = resolve_output_path(spec.output);
  if (!resolved) return std::unexpected(std::move(resolved.error()));

  auto running = std::make_unique<Running>();
  running->backend = &backend;
  running->stats.running->store(true, std::memory_order_release);
  // The take's own stop flag and progress; the display cells are the client's.
  cells.stop = std::make_shared<std::atomic<bool>>(false);
  cells.written = std::make_shared<io::WriteProgress>();
  cells.peaks = std::make_shared<io::ChannelPeaks>(spec.channels);
  cells.files = std::make_shared<io::TakeFilesShared>();
  cells.split = spec.split;
  running->cells = cells;

  // The file's channel order and speaker mask, from the source's names; the meters name the
  // channels in that order, as the worker hands them the frames.
  io::ChannelLayout layout =
      io::file_channel_layout(spec.channels, spec.sources.front().channel_names);
  if (cells.meters) {
    std::lock_guard lock(cells.meters->mutex);
    cells.meters->names = layout.names;
  }

  auto [producer, consumer] = backend::make_sample_ring(backend::kRingCapacity);
  io::WorkerHandle handle =
      io::spawn_worker(std::move(consumer), std::move(cells), *resolved, spec.sample_rate,
                       spec.channels, spec.analysis.fft_size, spec.analysis.hop,
                       spec.analysis.window, io::kIdleWait, spec.frame_limit, std::move(layout));

  // No stream without a file to write it to.
  const std::optional<std::string> used = handle.wait_for_file();
  if (!used) {
    handle.request_stop();
    const io::WorkerResult failed = std::move(handle).join();
    running->stats.running->store(false, std::memory_order_release);
    return std::unexpected(failed ? std::string("create failed: the output file was not created")
                                  : failed.error());
  }
  running->path = *used;
  // Standard output is no file of ours, whatever is at "-" in the working folder.
  if (*used != io::kStandardOutputPath) running->identity = file_identity(*used);

  const backend::AudioDeviceInfo& source = spec.sources.front();
  backend::StreamSettings settings{source.id, spec.sample_rate, spec.channels, source.is_loopback};
  auto started = backend.start_stream(std::move(settings), std::move(producer), running->stats);
  if (!started) {
    handle.request_stop();
    (void)std::move(handle).join();  // the start failed; the worker's own result adds nothing
    running->stats.running->store(false, std::memory_order_release);
    // Nothing was recorded: the empty file goes (only the header we wrote, and still ours).
    struct stat st {};
    if (running->identity && ::stat(used->c_str(), &st) == 0 &&
        FileIdentity{st.st_dev, st.st_ino} == *running->identity &&
        static_cast<std::uint64_t>(st.st_size) <=
            running->cells.written->file_bytes.load(std::memory_order_relaxed)) {
      ::unlink(used->c_str());
    }
    return std::unexpected(std::move(started.error()));
  }
  running->worker.emplace(std::move(handle));
  running->spec = std::move(spec);
  return Take(std::move(running));
}

std::optional<TakeEnd> Take::poll(Clock::time_point now) {
  Running& r = *running_;
  if (r.outcome || !r.worker) return std::nullopt;
  // A source that left the list is gone even where the server quietly moved the stream to
  // another one: the take would go on recording something the user did not choose.
  if (now - r.last_source_check >= kSourceCheckInterval) {
    r.last_source_check = now;
    if (!r.stats.stream_fault->raised() && r.backend->devices_changed()) {
      auto listed = r.backend->enumerate_input_devices();
      const std::string& id = r.spec.sources.front().id;
      if (listed && std::none_of(listed->begin(), listed->end(),
                                 [&](const backend::AudioDeviceInfo& d) { return d.id == id; })) {
        r.stats.stream_fault->report("the source was removed");
      }
    }
  }
  if (r.stats.stream_fault->raised()) return TakeEnd::StreamEnded;
  if (r.worker->is_finished()) {
    if (r.cells.written->reached_limit.load(std::memory_order_acquire))
      return TakeEnd::ReachedLimit;
    return r.cells.written->saved.load(std::memory_order_acquire) ? TakeEnd::WriteFailed
                                                                  : TakeEnd::WorkerFailed;
  }
  return std::nullopt;
}

TakeOutcome Take::stop() {
  Running& r = *running_;
  if (r.outcome) return *r.outcome;
  // The stream first: once it has stopped no callback runs, every block it delivered is in the
  // ring, and the worker drains all of it before it finalizes.
  auto stopped = r.backend->stop_stream();
  io::WorkerResult joined = false;
  if (r.worker) {
    r.worker->request_stop();  // wakes it at once rather than at the end of its idle wait
    joined = std::move(*r.worker).join();
    r.worker.reset();
  }
  r.stats.running->store(false, std::memory_order_release);

  TakeOutcome out;
  out.backend = r.spec.backend;
  out.sample_rate = r.spec.sample_rate;
  out.channels = r.spec.channels;
  out.path =
      r.path == io::kStandardOutputPath ? std::string("standard output") : absolute_path(r.path);
  out.rf64 = joined && *joined;
  out.lost_frames = r.stats.lost_frames->load(std::memory_order_relaxed);
  out.gaps = r.stats.gaps->load(std::memory_order_relaxed);
  out.overflows = r.stats.overflows->load(std::memory_order_relaxed);
  out.dropped_samples = r.stats.dropped_samples->load(std::memory_order_relaxed);
  // A stream that ended on its own is the news, also when stopping it again complains.
  if (r.stats.stream_fault->raised()) {
    out.cause = r.stats.stream_fault->text().value_or("the sound server gave no reason");
    // Standard error keeps the library's own words, written here rather than on its thread.
    std::fprintf(stderr, "%s%s\n", std::string(backend::kStreamErrorPrefix).c_str(),
                 out.cause->c_str());
  }
  // A worker that ended on a write error (a full disk) and still saved what reached the file
  // ended the take early, as a stream that ended does: that is the news, whatever else failed.
  const bool saved_early = !joined && r.cells.written->saved.load(std::memory_order_acquire);
  if (saved_early) {
    out.end = TakeEnd::WriteFailed;
    out.error = joined.error();
  } else if (!stopped && !out.cause) {
    out.end = TakeEnd::StopFailed;
    out.error = stopped.error();
  } else if (!joined) {
    out.end = TakeEnd::WorkerFailed;
    out.error = joined.error();
  } else if (out.cause) {
    out.end = TakeEnd::StreamEnded;
  } else if (r.cells.written->reached_limit.load(std::memory_order_acquire)) {
    out.end = TakeEnd::ReachedLimit;
  } else {
    out.end = TakeEnd::Stopped;
  }

  // The worker has finished: the loudness it published last covers the whole take.
  if (r.cells.loudness) {
    std::lock_guard lock(r.cells.loudness->mutex);
    if (r.cells.loudness->available) out.loudness = r.cells.loudness->value;
  }

  {
    std::lock_guard lock(r.cells.files->mutex);
    for (const io::SegmentFile& file : r.cells.files->segments) {
      out.files.push_back(absolute_path(file.path));
      if (!file.label_path.empty()) out.label_files.push_back(absolute_path(file.label_path));
    }
    out.markers = r.cells.files->markers;
    if (!r.cells.files->label_error.empty()) out.label_error = r.cells.files->label_error;
  }

  // The file is ours only while it is still the one the worker created.
  const std::optional<FileIdentity> now_there = file_identity(r.path);
  struct stat st {};
  const bool to_stdout = r.path == io::kStandardOutputPath;
  const bool exists = !to_stdout && ::stat(r.path.c_str(), &st) == 0;
  if (to_stdout || (exists && !r.cells.written->regular_file.load(std::memory_order_relaxed))) {
    // A stream keeps nothing to look at afterwards: its length is what the worker wrote into it.
    out.stream = true;
    if (out.channels != 0) {
      out.bytes = r.cells.written->file_bytes.load(std::memory_order_relaxed);
      out.frames = r.cells.written->data_bytes.load(std::memory_order_relaxed) /
                   (std::uint64_t{4} * out.channels);
      out.length_known = true;
    }
  } else if (!exists) {
    out.missing = r.identity.has_value();
  } else if (r.identity && now_there != r.identity) {
    out.replaced = true;
  } else if (r.cells.written->regular_file.load(std::memory_order_relaxed) && out.channels != 0) {
    out.bytes = r.cells.written->file_bytes.load(std::memory_order_relaxed);
    out.frames = r.cells.written->data_bytes.load(std::memory_order_relaxed) /
                 (std::uint64_t{4} * out.channels);
    out.length_known = true;
  }
  r.outcome = out;
  return out;
}

const TakeSpec& Take::spec() const {
  return running_->spec;
}

const std::string& Take::path() const {
  return running_->path;
}

const backend::AudioStats& Take::stats() const {
  return running_->stats;
}

std::uint64_t Take::frames_written() const {
  const std::uint16_t channels = running_->spec.channels;
  if (channels == 0) return 0;
  return running_->cells.written->data_bytes.load(std::memory_order_relaxed) /
         (std::uint64_t{4} * channels);
}

std::uint64_t Take::bytes_written() const {
  return running_->cells.written->file_bytes.load(std::memory_order_relaxed);
}

std::vector<float> Take::take_channel_peaks() {
  return running_->cells.peaks->take();
}

void Take::add_marker(std::string name, std::optional<std::uint64_t> take_frame,
                      std::optional<Clock::time_point> made_at) {
  if (running_->worker) running_->worker->request_marker(std::move(name), take_frame, made_at);
}

std::vector<io::TakeMarker> Take::markers() const {
  std::lock_guard lock(running_->cells.files->mutex);
  return running_->cells.files->markers;
}

std::vector<io::SegmentFile> Take::files() const {
  std::lock_guard lock(running_->cells.files->mutex);
  return running_->cells.files->segments;
}

}  // namespace velarion::take
