// Declarations of the Apple names the ScreenCaptureKit service uses, for type-checking
// macos_service.mm with clang -fobjc-arc -fsyntax-only on machines without Apple's SDK.
//
// Why it exists: the service is compiled only on Apple, so without this nothing here would notice
// a misspelt selector, a wrong argument type or an ARC mistake in it. It is not an SDK and builds
// nothing: only names the service uses are declared, each as Apple's public reference documents
// its signature, nullability and enum values. Availability is not declared (the library's floor,
// macOS 15.0, is above every name here). When the service starts using another Apple name, add
// it here from the reference, not from what makes the check pass.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#pragma clang assume_nonnull begin

// ---- MacTypes, CoreFoundation ----
typedef unsigned char Boolean;
// A 32-bit signed status. CoreMedia calls return noErr, which is 0, on success.
typedef int32_t OSStatus;
typedef uint32_t UInt32;
typedef double Float64;
enum { noErr = 0 };
typedef const void* CFTypeRef;
typedef const struct __CFAllocator* CFAllocatorRef;
// Taking CFTypeRef, which is const void*, lets any CoreFoundation or CoreMedia reference be passed
// without a cast, including the block buffer that the "WithRetainedBlockBuffer" call hands to the
// caller to release.
void CFRelease(CFTypeRef cf);

// ---- Objective-C runtime, Foundation ----
#define nil nullptr
typedef signed char BOOL;
// The casts give YES and NO the BOOL type, so they compare and assign against BOOL properties
// without conversion warnings.
#define YES ((BOOL)1)
#define NO ((BOOL)0)
typedef long NSInteger;
typedef unsigned long NSUInteger;

// The protocol and the root class share the name NSObject. The class adopts the protocol, so
// protocol-qualified pointers such as dispatch_semaphore_t still answer respondsToSelector:.
@protocol NSObject
- (BOOL)respondsToSelector:(SEL)aSelector;
- (instancetype)retain;  // the three are unavailable under ARC, as with the SDK
- (oneway void)release;
- (instancetype)autorelease;
@end

__attribute__((objc_root_class))
@interface NSObject<NSObject>
+ (instancetype)alloc;
+ (instancetype)new;
- (instancetype)init;
+ (BOOL)instancesRespondToSelector:(SEL)aSelector;
@end

typedef struct {
  // for-in loops are lowered to countByEnumeratingWithState:objects:count: calls on this struct.
  // These fields let such loops over NSArray type-check.
  unsigned long state;
  id __unsafe_unretained _Nullable* _Nullable itemsPtr;
  unsigned long* _Nullable mutationsPtr;
  unsigned long extra[5];
} NSFastEnumerationState;

@protocol NSFastEnumeration
- (NSUInteger)countByEnumeratingWithState:(NSFastEnumerationState*)state
                                  objects:(id __unsafe_unretained _Nullable[_Nonnull])buffer
                                    count:(NSUInteger)len;
@end

@interface NSString : NSObject
@property(nullable, readonly) const char* UTF8String __attribute__((objc_returns_inner_pointer));
@end

@interface NSError : NSObject
@property(readonly, copy) NSString* localizedDescription;
@end

@interface NSArray<__covariant ObjectType> : NSObject <NSFastEnumeration>
@property(readonly) NSUInteger count;
+ (instancetype)arrayWithObjects:(const ObjectType _Nonnull[_Nonnull])objects count:(NSUInteger)cnt;
- (ObjectType)objectAtIndexedSubscript:(NSUInteger)idx;
@end

@interface NSMutableArray<ObjectType> : NSArray <ObjectType>
+ (instancetype)arrayWithCapacity:(NSUInteger)numItems;
- (void)addObject:(ObjectType)anObject;
@end

// ---- Grand Central Dispatch (dispatch objects are Objective-C objects under ARC) ----
@protocol OS_dispatch_object <NSObject>
@end
@protocol OS_dispatch_semaphore <OS_dispatch_object>
@end
@protocol OS_dispatch_queue <OS_dispatch_object>
@end
@protocol OS_dispatch_queue_global <OS_dispatch_queue>
@end
typedef NSObject<OS_dispatch_semaphore>* dispatch_semaphore_t;
// Declaring dispatch objects as protocol-qualified NSObject pointers makes ARC retain and release
// them like objects. Because each kind has its own protocol, passing a semaphore where a queue is
// expected is rejected.
typedef NSObject<OS_dispatch_queue>* dispatch_queue_t;
typedef NSObject<OS_dispatch_queue_global>* dispatch_queue_global_t;
typedef uint64_t dispatch_time_t;
// All bits set, so a semaphore wait given this deadline never times out.
#define DISPATCH_TIME_FOREVER (~0ull)

// The enum has a fixed unsigned int base. Its values go to dispatch_get_global_queue's intptr_t
// identifier through an implicit widening conversion.
typedef enum : unsigned int {
  QOS_CLASS_USER_INTERACTIVE = 0x21,
  QOS_CLASS_USER_INITIATED = 0x19,
  QOS_CLASS_DEFAULT = 0x15,
  QOS_CLASS_UTILITY = 0x11,
  QOS_CLASS_BACKGROUND = 0x09,
  QOS_CLASS_UNSPECIFIED = 0x00,
} qos_class_t;

dispatch_queue_global_t dispatch_get_global_queue(intptr_t identifier, uintptr_t flags);
dispatch_semaphore_t dispatch_semaphore_create(intptr_t value);
intptr_t dispatch_semaphore_wait(dispatch_semaphore_t dsema, dispatch_time_t timeout);
intptr_t dispatch_semaphore_signal(dispatch_semaphore_t dsema);

// ---- CoreAudio types ----
typedef UInt32 AudioFormatID;
typedef UInt32 AudioFormatFlags;
enum : AudioFormatFlags {
  // These are single-bit masks, combined with | and tested with &. Example: (1U << 0) | (1U << 5)
  // = 33 marks a non-interleaved float format.
  kAudioFormatFlagIsFloat = (1U << 0),
  kAudioFormatFlagIsNonInterleaved = (1U << 5),
};

struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  AudioFormatID mFormatID;
  AudioFormatFlags mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
};

struct AudioBuffer {
  UInt32 mNumberChannels;
  UInt32 mDataByteSize;
  void* _Nullable mData;
};

struct AudioBufferList {
  UInt32 mNumberBuffers;
  // Declared with one element, so sizeof(AudioBufferList) holds only one buffer. A list with more
  // buffers needs a larger allocation, such as the size reported through bufferListSizeNeededOut.
  AudioBuffer mBuffers[1];  // as many as mNumberBuffers says
};

// ---- CoreMedia ----
typedef struct opaqueCMSampleBuffer* CMSampleBufferRef;
typedef struct opaqueCMBlockBuffer* CMBlockBufferRef;
typedef const struct opaqueCMFormatDescription* CMFormatDescriptionRef;
typedef CMFormatDescriptionRef CMAudioFormatDescriptionRef;

typedef int64_t CMTimeValue;
typedef int32_t CMTimeScale;
typedef uint32_t CMTimeFlags;
typedef int64_t CMTimeEpoch;
// A rational time, value / timescale. Example: CMTimeMake(1, 60) gives value 1 and timescale 60,
// which is one sixtieth of a second.
typedef struct {
  CMTimeValue value;
  CMTimeScale timescale;
  CMTimeFlags flags;
  CMTimeEpoch epoch;
} CMTime;
CMTime CMTimeMake(int64_t value, int32_t timescale);

enum { kCMBlockBufferNoErr = 0 };

Boolean CMSampleBufferIsValid(CMSampleBufferRef sbuf);
// Inside the assume_nonnull region, only pointers marked _Nullable may be null. Passing one of
// these results straight to a nonnull parameter is what clang's nullability checks can flag.
CMFormatDescriptionRef _Nullable CMSampleBufferGetFormatDescription(CMSampleBufferRef sbuf);
const AudioStreamBasicDescription* _Nullable CMAudioFormatDescriptionGetStreamBasicDescription(
    CMAudioFormatDescriptionRef desc);
CMBlockBufferRef _Nullable CMSampleBufferGetDataBuffer(CMSampleBufferRef sbuf);
size_t CMBlockBufferGetDataLength(CMBlockBufferRef theBuffer);
// Each out-pointer is nullable, so a caller can ask for only the data pointer and pass null for
// the two lengths.
OSStatus CMBlockBufferGetDataPointer(CMBlockBufferRef theBuffer, size_t offset,
                                     size_t* _Nullable lengthAtOffsetOut,
                                     size_t* _Nullable totalLengthOut,
                                     char* _Nullable* _Nullable dataPointerOut);
// The caller supplies the list and its byte size. The block buffer written to blockBufferOut is
// retained for the caller, which must CFRelease it.
OSStatus CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(
    CMSampleBufferRef sbuf, size_t* _Nullable bufferListSizeNeededOut,
    AudioBufferList* _Nullable bufferListOut, size_t bufferListSize,
    CFAllocatorRef _Nullable blockBufferStructureAllocator,
    CFAllocatorRef _Nullable blockBufferBlockAllocator, uint32_t flags,
    CMBlockBufferRef _Nullable* _Nullable blockBufferOut);

// ---- CoreGraphics ----
typedef uint32_t CGDirectDisplayID;
typedef uint32_t CGWindowID;

// ---- ScreenCaptureKit ----
enum SCStreamOutputType : NSInteger {
  SCStreamOutputTypeScreen = 0,
  SCStreamOutputTypeAudio = 1,
  SCStreamOutputTypeMicrophone = 2,
};

@interface SCRunningApplication : NSObject
@property(readonly) NSString* bundleIdentifier;
@property(readonly) NSString* applicationName;
@property(readonly) pid_t processID;
@end

@interface SCDisplay : NSObject
@property(readonly) CGDirectDisplayID displayID;
// Display sizes are NSInteger, while SCStreamConfiguration takes size_t, so moving one into the
// other is a signed-to-unsigned conversion the check can see.
@property(readonly) NSInteger width;
@property(readonly) NSInteger height;
@end

@interface SCWindow : NSObject
@property(readonly) CGWindowID windowID;
// Both may be null. Under assume_nonnull, every other property in this section is declared never
// null.
@property(readonly, nullable) NSString* title;
@property(readonly, nullable) SCRunningApplication* owningApplication;
@end

@interface SCShareableContent : NSObject
+ (void)getShareableContentWithCompletionHandler:
    (void (^)(SCShareableContent* _Nullable shareableContent,
              NSError* _Nullable error))completionHandler;
// The lightweight generics make subscripting return SCWindow*, SCDisplay* or SCRunningApplication*
// without a cast.
@property(readonly) NSArray<SCWindow*>* windows;
@property(readonly) NSArray<SCDisplay*>* displays;
@property(readonly) NSArray<SCRunningApplication*>* applications;
@end

@interface SCContentFilter : NSObject
- (instancetype)initWithDesktopIndependentWindow:(SCWindow*)window;
- (instancetype)initWithDisplay:(SCDisplay*)display excludingWindows:(NSArray<SCWindow*>*)excluded;
- (instancetype)initWithDisplay:(SCDisplay*)display
          includingApplications:(NSArray<SCRunningApplication*>*)applications
               exceptingWindows:(NSArray<SCWindow*>*)exceptingWindows;
@end

@interface SCStreamConfiguration : NSObject
@property(nonatomic, assign) size_t width;
@property(nonatomic, assign) size_t height;
@property(nonatomic, assign) CMTime minimumFrameInterval;
@property(nonatomic, assign) BOOL showsCursor;
@property(nonatomic, assign) BOOL capturesAudio;
@property(nonatomic, assign) NSInteger sampleRate;
@property(nonatomic, assign) NSInteger channelCount;
@property(nonatomic, assign) BOOL excludesCurrentProcessAudio;
@end

@class SCStream;

// Every delegate and output method is optional, so a conforming object may implement none of them.
// Callers can test with respondsToSelector:.
@protocol SCStreamDelegate <NSObject>
@optional
- (void)stream:(SCStream*)stream didStopWithError:(NSError*)error;
@end

@protocol SCStreamOutput <NSObject>
@optional
- (void)stream:(SCStream*)stream
    didOutputSampleBuffer:(CMSampleBufferRef)sampleBuffer
                   ofType:(SCStreamOutputType)type;
@end

@interface SCStream : NSObject
- (instancetype)init __attribute__((unavailable));
+ (instancetype)new __attribute__((unavailable));
- (instancetype)initWithFilter:(SCContentFilter*)contentFilter
                 configuration:(SCStreamConfiguration*)streamConfig
                      delegate:(id<SCStreamDelegate> _Nullable)delegate;
- (BOOL)addStreamOutput:(id<SCStreamOutput>)output
                   type:(SCStreamOutputType)type
     sampleHandlerQueue:(dispatch_queue_t _Nullable)sampleHandlerQueue
                  error:(NSError* _Nullable* _Nullable)error;
- (void)startCaptureWithCompletionHandler:
    (nullable void (^)(NSError* _Nullable error))completionHandler;
- (void)stopCaptureWithCompletionHandler:
    (nullable void (^)(NSError* _Nullable error))completionHandler;
// With init and new unavailable, initWithFilter:configuration:delegate: is the only way to build
// an SCStream. Any other construction fails the check.
@end

#pragma clang assume_nonnull end
