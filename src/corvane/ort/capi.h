// Our own declarations of the ONNX Runtime C API (version 29) entries that
// the backend calls: opaque handle types, the enum values we pass, and the
// table slot of each entry. Only what is used is declared; a test checks the
// slot numbers against the published table listing (ort_api_v29.tsv).
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::ort::capi {

// The result of most entries: null means success, and a non-null status belongs to the caller, who
// frees it with ReleaseStatus after reading its code and message. Like the other handles it is
// declared but not defined, so code can hold and pass pointers but cannot look inside, and the
// compiler still rejects one kind of handle where another is expected.
struct OrtStatus;
// ONNX Runtime keeps one environment for the process and counts its users, so each successful
// create needs its own ReleaseEnv. Options given to a later create do not rebuild the environment
// that already lives.
struct OrtEnv;
// Filled in before CreateSession or CreateSessionFromArray reads it; changes made afterwards do
// not reach a session already built.
struct OrtSessionOptions;
// Must be released before the environment it was created in goes away.
struct OrtSession;
struct OrtRunOptions;
// A tensor from CreateTensorWithDataAsOrtValue uses the caller's buffer without copying it, so
// that buffer must outlive the value. CreateTensorAsOrtValue takes its memory from the given
// allocator instead.
struct OrtValue;
struct OrtTypeInfo;
// Ownership depends on where it came from. GetTensorTypeAndShape hands over an object to release,
// while CastTypeInfoToTensorInfo gives a const view inside the OrtTypeInfo, which is not released
// and ends with it.
struct OrtTensorTypeAndShapeInfo;
// The two create entries give an object to free with ReleaseMemoryInfo. The const pointer from
// GetTensorMemoryInfo belongs to the tensor and must not be released.
struct OrtMemoryInfo;
// The default allocator is shared and is not released, while one from CreateAllocator goes to
// ReleaseAllocator. Input and output names are allocated with the allocator passed in, so they
// must go back to that same allocator through AllocatorFree.
struct OrtAllocator;
// Made for one session and run with that session. GetBoundOutputValues allocates the array it
// returns, so the caller releases each value and then frees the array with the allocator it
// passed.
struct OrtIoBinding;
// Listed by GetEpDevices and owned by the environment, which is why there is no release entry for
// it and the pointers are const.
struct OrtEpDevice;
// Needed only until the environment has been created from it; it can be released right after that
// call, whether or not the call succeeded.
struct OrtThreadingOptions;
// Reached from an OrtEpDevice through EpDevice_Device and, like it, borrowed.
struct OrtHardwareDevice;

// Enums travel as 4-byte ints.
using OrtErrorCode = int;
using ONNXTensorElementDataType = int;
using OrtLoggingLevel = int;
using GraphOptimizationLevel = int;
using OrtAllocatorType = int;
using OrtMemType = int;
using OrtMemoryInfoDeviceType = int;
using OrtDeviceMemoryType = int;
using OrtHardwareDeviceType = int;

// These numbers cross the library's binary interface, so they must equal the library's own enum
// values. The enum types above are all plain int, so the compiler will not notice a wrong value or
// two swapped arguments.
inline constexpr OrtLoggingLevel kLoggingWarning = 2;
// Asks for an arena, which keeps freed blocks for reuse, where the device allocator goes straight
// to the device's memory.
inline constexpr OrtAllocatorType kArenaAllocator = 1;
inline constexpr OrtAllocatorType kDeviceAllocator = 0;
inline constexpr OrtMemType kMemTypeDefault = 0;
// Compared with what MemoryInfoGetDeviceType writes, and passed to CreateMemoryInfo_V2.
// OrtHardwareDeviceType is a separate enum, although both are ints here.
inline constexpr OrtMemoryInfoDeviceType kDeviceTypeCpu = 0;
inline constexpr OrtMemoryInfoDeviceType kDeviceTypeGpu = 1;
// Goes with CreateMemoryInfo_V2; kMemTypeDefault is the counterpart for CreateCpuMemoryInfo. Both
// are 0 but belong to different enums.
inline constexpr OrtDeviceMemoryType kDeviceMemoryDefault = 0;

// X(name, slot, return type, parameter list)
#define CORVANE_ORT_SLOTS(X)                                                                                          \
  X(GetErrorCode, 1, OrtErrorCode, (const OrtStatus*))                                                                \
  X(GetErrorMessage, 2, const char*, (const OrtStatus*))                                                              \
  X(CreateEnv, 3, OrtStatus*, (OrtLoggingLevel, const char*, OrtEnv**))                                               \
  X(DisableTelemetryEvents, 6, OrtStatus*, (const OrtEnv*))                                                           \
  X(CreateSession, 7, OrtStatus*, (const OrtEnv*, const char*, const OrtSessionOptions*, OrtSession**))               \
  X(CreateSessionFromArray, 8, OrtStatus*,                                                                            \
    (const OrtEnv*, const void*, size_t, const OrtSessionOptions*, OrtSession**))                                     \
  X(Run, 9, OrtStatus*,                                                                                               \
    (OrtSession*, const OrtRunOptions*, const char* const*, const OrtValue* const*, size_t, const char* const*,      \
     size_t, OrtValue**))                                                                                             \
  X(CreateSessionOptions, 10, OrtStatus*, (OrtSessionOptions**))                                                      \
  X(SetSessionGraphOptimizationLevel, 23, OrtStatus*, (OrtSessionOptions*, GraphOptimizationLevel))                   \
  X(SetIntraOpNumThreads, 24, OrtStatus*, (OrtSessionOptions*, int))                                                  \
  X(SetInterOpNumThreads, 25, OrtStatus*, (OrtSessionOptions*, int))                                                  \
  X(SessionGetInputCount, 30, OrtStatus*, (const OrtSession*, size_t*))                                               \
  X(SessionGetOutputCount, 31, OrtStatus*, (const OrtSession*, size_t*))                                              \
  X(SessionGetInputTypeInfo, 33, OrtStatus*, (const OrtSession*, size_t, OrtTypeInfo**))                              \
  X(SessionGetOutputTypeInfo, 34, OrtStatus*, (const OrtSession*, size_t, OrtTypeInfo**))                             \
  X(SessionGetInputName, 36, OrtStatus*, (const OrtSession*, size_t, OrtAllocator*, char**))                          \
  X(SessionGetOutputName, 37, OrtStatus*, (const OrtSession*, size_t, OrtAllocator*, char**))                         \
  X(CreateRunOptions, 39, OrtStatus*, (OrtRunOptions**))                                                              \
  X(CreateTensorAsOrtValue, 48, OrtStatus*,                                                                           \
    (OrtAllocator*, const int64_t*, size_t, ONNXTensorElementDataType, OrtValue**))                                   \
  X(CreateTensorWithDataAsOrtValue, 49, OrtStatus*,                                                                   \
    (const OrtMemoryInfo*, void*, size_t, const int64_t*, size_t, ONNXTensorElementDataType, OrtValue**))             \
  X(GetTensorMutableData, 51, OrtStatus*, (OrtValue*, void**))                                                        \
  X(CastTypeInfoToTensorInfo, 55, OrtStatus*, (const OrtTypeInfo*, const OrtTensorTypeAndShapeInfo**))                \
  X(GetTensorElementType, 60, OrtStatus*, (const OrtTensorTypeAndShapeInfo*, ONNXTensorElementDataType*))             \
  X(GetDimensionsCount, 61, OrtStatus*, (const OrtTensorTypeAndShapeInfo*, size_t*))                                  \
  X(GetDimensions, 62, OrtStatus*, (const OrtTensorTypeAndShapeInfo*, int64_t*, size_t))                              \
  X(GetTensorTypeAndShape, 65, OrtStatus*, (const OrtValue*, OrtTensorTypeAndShapeInfo**))                            \
  X(CreateCpuMemoryInfo, 69, OrtStatus*, (OrtAllocatorType, OrtMemType, OrtMemoryInfo**))                             \
  X(MemoryInfoGetName, 71, OrtStatus*, (const OrtMemoryInfo*, const char**))                                          \
  X(MemoryInfoGetId, 72, OrtStatus*, (const OrtMemoryInfo*, int*))                                                    \
  X(AllocatorFree, 76, OrtStatus*, (OrtAllocator*, void*))                                                            \
  X(GetAllocatorWithDefaultOptions, 78, OrtStatus*, (OrtAllocator**))                                                 \
  X(ReleaseEnv, 92, void, (OrtEnv*))                                                                                  \
  X(ReleaseStatus, 93, void, (OrtStatus*))                                                                            \
  X(ReleaseMemoryInfo, 94, void, (OrtMemoryInfo*))                                                                    \
  X(ReleaseSession, 95, void, (OrtSession*))                                                                          \
  X(ReleaseValue, 96, void, (OrtValue*))                                                                              \
  X(ReleaseRunOptions, 97, void, (OrtRunOptions*))                                                                    \
  X(ReleaseTypeInfo, 98, void, (OrtTypeInfo*))                                                                        \
  X(ReleaseTensorTypeAndShapeInfo, 99, void, (OrtTensorTypeAndShapeInfo*))                                            \
  X(ReleaseSessionOptions, 100, void, (OrtSessionOptions*))                                                           \
  X(CreateEnvWithGlobalThreadPools, 119, OrtStatus*,                                                                  \
    (OrtLoggingLevel, const char*, const OrtThreadingOptions*, OrtEnv**))                                              \
  X(DisablePerSessionThreads, 120, OrtStatus*, (OrtSessionOptions*))                                                   \
  X(CreateThreadingOptions, 121, OrtStatus*, (OrtThreadingOptions**))                                                  \
  X(ReleaseThreadingOptions, 122, void, (OrtThreadingOptions*))                                                        \
  X(GetAvailableProviders, 125, OrtStatus*, (char***, int*))                                                          \
  X(ReleaseAvailableProviders, 126, OrtStatus*, (char**, int))                                                        \
  X(AddSessionConfigEntry, 130, OrtStatus*, (OrtSessionOptions*, const char*, const char*))                           \
  X(CreateAllocator, 131, OrtStatus*, (const OrtSession*, const OrtMemoryInfo*, OrtAllocator**))                      \
  X(ReleaseAllocator, 132, void, (OrtAllocator*))                                                                     \
  X(RunWithBinding, 133, OrtStatus*, (OrtSession*, const OrtRunOptions*, const OrtIoBinding*))                        \
  X(CreateIoBinding, 134, OrtStatus*, (OrtSession*, OrtIoBinding**))                                                  \
  X(ReleaseIoBinding, 135, void, (OrtIoBinding*))                                                                     \
  X(BindInput, 136, OrtStatus*, (OrtIoBinding*, const char*, const OrtValue*))                                        \
  X(BindOutput, 137, OrtStatus*, (OrtIoBinding*, const char*, const OrtValue*))                                       \
  X(BindOutputToDevice, 138, OrtStatus*, (OrtIoBinding*, const char*, const OrtMemoryInfo*))                          \
  X(GetBoundOutputValues, 140, OrtStatus*, (const OrtIoBinding*, OrtAllocator*, OrtValue***, size_t*))                \
  X(ClearBoundInputs, 141, void, (OrtIoBinding*))                                                                     \
  X(ClearBoundOutputs, 142, void, (OrtIoBinding*))                                                                    \
  X(SetGlobalIntraOpNumThreads, 147, OrtStatus*, (OrtThreadingOptions*, int))                                         \
  X(SetGlobalInterOpNumThreads, 148, OrtStatus*, (OrtThreadingOptions*, int))                                         \
  X(AddRunConfigEntry, 165, OrtStatus*, (OrtRunOptions*, const char*, const char*))                                   \
  X(RegisterAllocator, 176, OrtStatus*, (OrtEnv*, OrtAllocator*))                                                     \
  X(GetTensorMemoryInfo, 194, OrtStatus*, (const OrtValue*, const OrtMemoryInfo**))                                   \
  X(SessionOptionsAppendExecutionProvider, 216, OrtStatus*,                                                           \
    (OrtSessionOptions*, const char*, const char* const*, const char* const*, size_t))                                \
  X(MemoryInfoGetDeviceType, 225, void, (const OrtMemoryInfo*, OrtMemoryInfoDeviceType*))                             \
  X(AddExternalInitializersFromFilesInMemory, 279, OrtStatus*,                                                        \
    (OrtSessionOptions*, const char* const*, char* const*, const size_t*, size_t))                                    \
  X(RegisterExecutionProviderLibrary, 301, OrtStatus*, (OrtEnv*, const char*, const char*))                           \
  X(GetEpDevices, 303, OrtStatus*, (const OrtEnv*, const OrtEpDevice* const**, size_t*))                              \
  X(SessionOptionsAppendExecutionProvider_V2, 304, OrtStatus*,                                                        \
    (OrtSessionOptions*, OrtEnv*, const OrtEpDevice* const*, size_t, const char* const*, const char* const*, size_t)) \
  X(HardwareDevice_Type, 307, OrtHardwareDeviceType, (const OrtHardwareDevice*))                                      \
  X(EpDevice_EpName, 312, const char*, (const OrtEpDevice*))                                                          \
  X(EpDevice_Device, 316, const OrtHardwareDevice*, (const OrtEpDevice*))                                             \
  X(CreateMemoryInfo_V2, 320, OrtStatus*,                                                                             \
    (const char*, OrtMemoryInfoDeviceType, uint32_t, int32_t, OrtDeviceMemoryType, size_t, OrtAllocatorType,         \
     OrtMemoryInfo**))                                                                                                \
  X(SessionReleaseCapturedGraph, 421, OrtStatus*, (OrtSession*, int))

// Makes one function pointer type from each row, so the ReleaseEnv row becomes using ReleaseEnvFn
// = void(*)(OrtEnv*). Each row wraps its parameter list in parentheses, which keeps the commas
// inside it from splitting the macro argument.
#define CORVANE_ORT_FN_TYPE(name, slot, ret, params) using name##Fn = ret(*) params;
CORVANE_ORT_SLOTS(CORVANE_ORT_FN_TYPE)
#undef CORVANE_ORT_FN_TYPE

struct SlotEntry {
  // Points at the string literal made from the row's name, so it needs no owner.
  const char* name;
  // Zero-based index into the table, counted in pointers rather than bytes: with 8-byte pointers,
  // slot 3 lies 24 bytes in.
  uint32_t slot;
};

// Built from the same rows as the accessors, so the two cannot disagree about a slot. Entries
// follow the list's order, beginning with {"GetErrorCode", 1}.
inline constexpr SlotEntry kUsedSlots[] = {
#define CORVANE_ORT_SLOT_ENTRY(name, slot, ret, params) {#name, slot},
    CORVANE_ORT_SLOTS(CORVANE_ORT_SLOT_ENTRY)
#undef CORVANE_ORT_SLOT_ENTRY
};

// The 425-slot function table that GetApi(29) returns. Each accessor yields
// the entry (possibly null) for the caller to test before calling.
class Api {
 public:
  // Views the table as an array of pointers, which works because each of its members is one
  // function pointer. Nothing is checked or copied here: the table must be non-null before an
  // accessor runs, and it must stay loaded for as long as the entries are used.
  explicit Api(const void* table) : table_(static_cast<const void* const*>(table)) {}
// Reads one slot and gives it the row's type, so ReleaseEnv() returns table_[92] as a
// ReleaseEnvFn. The cast switches off type checking, so a row's signature must match the library's
// exactly or calling through it is undefined. The const_cast comes first because reinterpret_cast
// may not drop const.
#define CORVANE_ORT_ACCESSOR(name, slot, ret, params) \
  name##Fn name() const { return reinterpret_cast<name##Fn>(const_cast<void*>(table_[slot])); }
  CORVANE_ORT_SLOTS(CORVANE_ORT_ACCESSOR)
#undef CORVANE_ORT_ACCESSOR

 private:
  // Borrowed, so copying an Api copies just this pointer and both copies read the same table.
  const void* const* table_;
};

}  // namespace corvane::ort::capi
