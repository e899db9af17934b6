// The capture service over ScreenCaptureKit: a thin translation between the service's objects and
// the seam's plain records. Every rule (names, messages, buffer checks) stays in the portable core.
// Built with ARC.
#import <CoreMedia/CoreMedia.h>
#import <Foundation/Foundation.h>
#import <ScreenCaptureKit/ScreenCaptureKit.h>

#include <dispatch/dispatch.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "capture_service.hpp"

namespace bridge = velarion::bridge;

// The stream output and delegate of every stream. `ctx` points at the capture's receiving end; the
// handler also holds that end shared, so a delivery the service makes late finds it alive. As the
// delegate it hears of a stream the system stopped on its own (the user ended the sharing, the
// display went away) and passes that on as the capture's error, so the capture ends as on Linux.
__attribute__((visibility("default")))
@interface AudioOutputHandler : NSObject<SCStreamOutput, SCStreamDelegate>
@property(nonatomic, assign) velarion::bridge::StreamOutput* ctx;
// Set before our own stop, after which a stop the service reports is not news.
@property(atomic, assign) BOOL stopping;
@end

@interface AudioOutputHandler ()
- (void)holdOutput:(std::shared_ptr<velarion::bridge::StreamOutput>)output;
@end

namespace {

std::optional<std::string> text_of(NSString* string) {
  if (string == nil) return std::nullopt;
  const char* utf8 = string.UTF8String;
  if (utf8 == nullptr) return std::nullopt;
  return std::string(utf8);
}

// The bytes of a CMBlockBuffer, run by run.
class BlockBufferData final : public bridge::DataBlock {
 public:
  explicit BlockBufferData(CMBlockBufferRef block) : block_(block) {}

  std::size_t total_length() const noexcept override { return CMBlockBufferGetDataLength(block_); }

  std::optional<std::span<const std::byte>> run_at(std::size_t offset) const noexcept override {
    size_t length_at_offset = 0;
    size_t total_length = 0;
    char* pointer = nullptr;
    const OSStatus status =
        CMBlockBufferGetDataPointer(block_, offset, &length_at_offset, &total_length, &pointer);
    if (status != kCMBlockBufferNoErr || pointer == nullptr) return std::nullopt;
    return std::span<const std::byte>(reinterpret_cast<const std::byte*>(pointer),
                                      length_at_offset);
  }

 private:
  CMBlockBufferRef block_;
};

// The buffer list of a non-interleaved sample buffer: one buffer per channel, each with its own
// length, which the block buffer alone does not tell. Room for the list is kept on the stack, so
// reading it allocates nothing of ours; the block buffer the list points into is held until the
// delivery is over.
class ChannelBufferList {
 public:
  static constexpr std::size_t kMaxChannels = 64;

  ChannelBufferList() = default;
  ChannelBufferList(const ChannelBufferList&) = delete;
  ChannelBufferList& operator=(const ChannelBufferList&) = delete;
  ~ChannelBufferList() {
    if (retained_ != nullptr) CFRelease(retained_);
  }

  // The channel planes, or none when the list cannot be had or is not one buffer per channel.
  std::span<const std::span<const std::byte>> read(CMSampleBufferRef sample_buffer) {
    auto* list = reinterpret_cast<AudioBufferList*>(storage_);
    const OSStatus status = CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(
        sample_buffer, nullptr, list, sizeof storage_, nullptr, nullptr, 0, &retained_);
    if (status != noErr || list->mNumberBuffers > kMaxChannels) return {};
    for (UInt32 i = 0; i < list->mNumberBuffers; ++i) {
      const AudioBuffer& channel = list->mBuffers[i];
      if (channel.mNumberChannels != 1) return {};
      planes_[i] = std::span<const std::byte>(static_cast<const std::byte*>(channel.mData),
                                              channel.mData != nullptr ? channel.mDataByteSize : 0);
    }
    return std::span<const std::span<const std::byte>>(planes_.data(), list->mNumberBuffers);
  }

 private:
  alignas(AudioBufferList)
      std::byte storage_[offsetof(AudioBufferList, mBuffers) + kMaxChannels * sizeof(AudioBuffer)];
  std::array<std::span<const std::byte>, kMaxChannels> planes_{};
  CMBlockBufferRef retained_ = nullptr;
};

}  // namespace

@implementation AudioOutputHandler {
  std::shared_ptr<velarion::bridge::StreamOutput> _held;
}

- (void)holdOutput:(std::shared_ptr<velarion::bridge::StreamOutput>)output {
  _held = std::move(output);
  self.ctx = _held.get();
}

- (void)stream:(SCStream*)stream
    didOutputSampleBuffer:(CMSampleBufferRef)sampleBuffer
                   ofType:(SCStreamOutputType)type {
  (void)stream;
  // The stream may let go of this handler while a delivery runs (a destroy racing it): this
  // reference keeps the handler, and the receiving end it holds, alive until the delivery returns.
  __attribute__((objc_precise_lifetime)) AudioOutputHandler* const handler = self;
  bridge::StreamOutput* output = handler.ctx;
  if (output == nullptr) return;
  if (type != SCStreamOutputTypeAudio) {
    output->on_output(
        type == SCStreamOutputTypeScreen ? bridge::OutputType::screen : bridge::OutputType::other,
        nullptr);
    return;
  }
  if (sampleBuffer == nullptr) {
    output->on_output(bridge::OutputType::audio, nullptr);
    return;
  }

  bridge::AudioBuffer buffer;
  buffer.valid = CMSampleBufferIsValid(sampleBuffer);
  bridge::StreamDescription description;
  std::optional<BlockBufferData> data;
  ChannelBufferList channels;
  if (buffer.valid) {
    CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(sampleBuffer);
    const AudioStreamBasicDescription* basic =
        format != nullptr ? CMAudioFormatDescriptionGetStreamBasicDescription(format) : nullptr;
    if (basic != nullptr) {
      description.sample_rate = basic->mSampleRate;
      description.format_flags = basic->mFormatFlags;
      description.bits_per_channel = basic->mBitsPerChannel;
      description.channels_per_frame = basic->mChannelsPerFrame;
      buffer.description = &description;
      if ((basic->mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0) {
        buffer.channel_planes = channels.read(sampleBuffer);
      }
    }
    CMBlockBufferRef block = CMSampleBufferGetDataBuffer(sampleBuffer);
    if (block != nullptr) {
      data.emplace(block);
      buffer.data = &*data;
    }
  }
  output->on_output(bridge::OutputType::audio, &buffer);
}

- (void)stream:(SCStream*)stream didStopWithError:(NSError*)error {
  (void)stream;
  __attribute__((objc_precise_lifetime)) AudioOutputHandler* const handler = self;
  if (handler.stopping) return;
  bridge::StreamOutput* output = handler.ctx;
  if (output == nullptr) return;
  output->on_error(error != nil ? text_of(error.localizedDescription) : std::nullopt);
}

@end

namespace {

bridge::ServiceError service_error(NSError* error) {
  return bridge::ServiceError{text_of(error.localizedDescription)};
}

// The service's objects behind the lists of one query, in the same order.
struct NativeContent {
  SCShareableContent* content = nil;
  NSArray<SCDisplay*>* displays = nil;
  NSArray<SCRunningApplication*>* applications = nil;
  NSArray<SCWindow*>* windows = nil;
};

const NativeContent* native_of(const bridge::ShareableContent& content) {
  return static_cast<const NativeContent*>(content.native.get());
}

class MacContentFilter final : public bridge::ContentFilter {
 public:
  explicit MacContentFilter(SCContentFilter* filter) : filter(filter) {}
  SCContentFilter* filter;
};

std::unique_ptr<bridge::ContentFilter> wrap(SCContentFilter* filter) {
  if (filter == nil) return nullptr;
  return std::make_unique<MacContentFilter>(filter);
}

// Blocks until the service answers; there is no time-out.
SCShareableContent* get_shareable_content_sync(NSError** error_out) {
  dispatch_semaphore_t semaphore = dispatch_semaphore_create(0);
  __block SCShareableContent* result = nil;
  __block NSError* failure = nil;
  [SCShareableContent
      getShareableContentWithCompletionHandler:^(SCShareableContent* content, NSError* error) {
        result = content;
        failure = error;
        dispatch_semaphore_signal(semaphore);
      }];
  dispatch_semaphore_wait(semaphore, DISPATCH_TIME_FOREVER);
  if (error_out != nullptr) *error_out = failure;
  return result;
}

class MacCaptureStream final : public bridge::CaptureStream {
 public:
  MacCaptureStream(SCStream* stream, AudioOutputHandler* handler)
      : stream_(stream), handler_(handler) {}

  ~MacCaptureStream() override {
    @autoreleasepool {
      handler_ = nil;
      stream_ = nil;
    }
  }

  std::optional<bridge::ServiceError> start() override {
    @autoreleasepool {
      dispatch_semaphore_t semaphore = dispatch_semaphore_create(0);
      __block NSError* failure = nil;
      [stream_ startCaptureWithCompletionHandler:^(NSError* error) {
        failure = error;
        dispatch_semaphore_signal(semaphore);
      }];
      dispatch_semaphore_wait(semaphore, DISPATCH_TIME_FOREVER);
      if (failure != nil) return service_error(failure);
      return std::nullopt;
    }
  }

  std::optional<bridge::ServiceError> stop() override {
    @autoreleasepool {
      handler_.stopping = YES;
      dispatch_semaphore_t semaphore = dispatch_semaphore_create(0);
      __block NSError* failure = nil;
      [stream_ stopCaptureWithCompletionHandler:^(NSError* error) {
        failure = error;
        dispatch_semaphore_signal(semaphore);
      }];
      dispatch_semaphore_wait(semaphore, DISPATCH_TIME_FOREVER);
      if (failure != nil) return service_error(failure);
      return std::nullopt;
    }
  }

 private:
  SCStream* stream_;
  AudioOutputHandler* handler_;
};

class ScreenCaptureKitService final : public bridge::CaptureService {
 public:
  bridge::ContentQueryResult query_content() override {
    @autoreleasepool {
      NSError* error = nil;
      SCShareableContent* content = get_shareable_content_sync(&error);
      bridge::ContentQueryResult result;
      if (error != nil) result.error = service_error(error);
      if (content != nil) result.content = describe(content);
      return result;
    }
  }

  bool supports_desktop_independent_window_filter() const override {
    SEL initializer = @selector(initWithDesktopIndependentWindow:);
    return [SCContentFilter instancesRespondToSelector:initializer];
  }

  bool supports_application_filter() const override {
    SEL initializer = @selector(initWithDisplay:includingApplications:exceptingWindows:);
    return [SCContentFilter instancesRespondToSelector:initializer];
  }

  std::unique_ptr<bridge::ContentFilter> make_display_filter(
      const bridge::ShareableContent& content, std::size_t display_index,
      std::span<const std::size_t> excluded_window_indices) override {
    @autoreleasepool {
      const NativeContent* native = native_of(content);
      if (native == nullptr) return nullptr;
      NSMutableArray<SCWindow*>* excluded =
          [NSMutableArray arrayWithCapacity:excluded_window_indices.size()];
      for (const std::size_t index : excluded_window_indices) {
        [excluded addObject:native->windows[index]];
      }
      return wrap([[SCContentFilter alloc] initWithDisplay:native->displays[display_index]
                                          excludingWindows:excluded]);
    }
  }

  std::unique_ptr<bridge::ContentFilter> make_window_filter(const bridge::ShareableContent& content,
                                                            std::size_t window_index) override {
    @autoreleasepool {
      const NativeContent* native = native_of(content);
      if (native == nullptr) return nullptr;
      return wrap(
          [[SCContentFilter alloc] initWithDesktopIndependentWindow:native->windows[window_index]]);
    }
  }

  std::unique_ptr<bridge::ContentFilter> make_application_filter(
      const bridge::ShareableContent& content, std::size_t display_index,
      std::size_t application_index) override {
    @autoreleasepool {
      const NativeContent* native = native_of(content);
      if (native == nullptr) return nullptr;
      return wrap([[SCContentFilter alloc]
                initWithDisplay:native->displays[display_index]
          includingApplications:@[ native->applications[application_index] ]
               exceptingWindows:@[]]);
    }
  }

  bridge::StreamCreation create_stream(const bridge::ContentFilter& filter,
                                       const bridge::StreamConfig& config,
                                       std::shared_ptr<bridge::StreamOutput> output) override {
    @autoreleasepool {
      const auto* mac_filter = dynamic_cast<const MacContentFilter*>(&filter);
      if (mac_filter == nullptr || mac_filter->filter == nil) {
        return {.stream = nullptr, .error = bridge::ServiceError{}};
      }

      SCStreamConfiguration* configuration = [SCStreamConfiguration new];
      configuration.capturesAudio = config.captures_audio;
      configuration.excludesCurrentProcessAudio = config.excludes_current_process_audio;
      configuration.sampleRate = config.sample_rate;
      configuration.channelCount = config.channel_count;
      configuration.showsCursor = NO;
      // Audio only: the smallest picture, at most one frame every 0.2 s.
      configuration.width = 2;
      configuration.height = 2;
      if ([configuration respondsToSelector:@selector(setMinimumFrameInterval:)]) {
        configuration.minimumFrameInterval = CMTimeMake(1, 5);
      }

      AudioOutputHandler* handler = [AudioOutputHandler new];
      [handler holdOutput:std::move(output)];

      SCStream* stream = [[SCStream alloc] initWithFilter:mac_filter->filter
                                            configuration:configuration
                                                 delegate:handler];
      dispatch_queue_t queue = dispatch_get_global_queue(QOS_CLASS_USER_INITIATED, 0);
      NSError* error = nil;
      const BOOL added = [stream addStreamOutput:handler
                                            type:SCStreamOutputTypeAudio
                              sampleHandlerQueue:queue
                                           error:&error];
      if (!added || error != nil) {
        bridge::StreamCreation failed;
        if (error != nil) failed.error = service_error(error);
        return failed;
      }
      return {.stream = std::make_unique<MacCaptureStream>(stream, handler), .error = std::nullopt};
    }
  }

 private:
  static bridge::ShareableContent describe(SCShareableContent* content) {
    auto native = std::make_shared<NativeContent>();
    native->content = content;
    native->displays = content.displays;
    native->applications = content.applications;
    native->windows = content.windows;

    bridge::ShareableContent described;
    for (SCDisplay* display in native->displays) {
      described.displays.push_back({.display_id = display.displayID,
                                    .width = static_cast<std::uint32_t>(display.width),
                                    .height = static_cast<std::uint32_t>(display.height)});
    }
    for (SCRunningApplication* application in native->applications) {
      described.applications.push_back(
          {.process_id = application.processID, .name = text_of(application.applicationName)});
    }
    for (SCWindow* window in native->windows) {
      bridge::WindowInfo info{
          .window_id = window.windowID, .title = text_of(window.title), .owner = std::nullopt};
      SCRunningApplication* owner = window.owningApplication;
      if (owner != nil) info.owner = bridge::WindowOwner{text_of(owner.applicationName)};
      described.windows.push_back(std::move(info));
    }
    described.native = std::move(native);
    return described;
  }
};

}  // namespace

namespace velarion::bridge {

std::shared_ptr<CaptureService> make_default_service() {
  return std::make_shared<ScreenCaptureKitService>();
}

}  // namespace velarion::bridge
