// The engine's wire records: events, sync states and reply codes. The
// command records both programs share are in common/api_se.h.
#pragma once

#include <cstdint>
#include <string>

#include "common/api_se.h"
#include "daemon/base/json/json.h"

namespace api::se {

// Event types: bits of a subscription mask; the code of an event frame.
constexpr int32_t kEventSyncStart = 0x1;
constexpr int32_t kEventSyncDone = 0x2;
constexpr int32_t kEventStartSyncFile = 0x100;
constexpr int32_t kEventFinishSyncFile = 0x200;
constexpr int32_t kEventMkdir = 0x400;
constexpr int32_t kEventMove = 0x800;
constexpr int32_t kEventDelete = 0x1000;
constexpr int32_t kEventSyncStateChanged = 0x2000;
constexpr int32_t kEventLog = 0x40000000;  // raw log line, not JSON

// `Type` of file events: kTypeUpload, kTypeDownload (common/api_se.h).

// Reply codes of the engine.
constexpr int32_t kUnexpectedError = 1000;
constexpr int32_t kNotStarted = 1001;
constexpr int32_t kNoSyncDirectory = 1002;

// Adds 1000-1002 to the reply-code registry (ipc::RegisterErrno). Call at
// start-up.
void RegisterErrnos();

// Event records (bodies of the event frames).
struct StartSyncFileEvent {
  std::string Id, File;
  int32_t Type = 0;
  static auto WireFields() {
    using T = StartSyncFileEvent;
    return std::make_tuple(wire::F("id", &T::Id), wire::F("path", &T::File), wire::F("type", &T::Type));
  }
};

struct FinishSyncFileEvent {
  std::string Id, File, Error;
  int32_t Code = 0, Type = 0;
  static auto WireFields() {
    using T = FinishSyncFileEvent;
    return std::make_tuple(wire::F("id", &T::Id), wire::F("path", &T::File), wire::F("error", &T::Error),
                           wire::F("code", &T::Code), wire::F("type", &T::Type));
  }
};

struct MkdirEvent {
  std::string Dir, Error;
  int32_t Code = 0, Type = 0;
  static auto WireFields() {
    using T = MkdirEvent;
    return std::make_tuple(wire::F("path", &T::Dir), wire::F("error", &T::Error), wire::F("code", &T::Code),
                           wire::F("type", &T::Type));
  }
};

struct MoveEvent {
  std::string From, To, Error;
  int32_t Code = 0, Type = 0;
  static auto WireFields() {
    using T = MoveEvent;
    return std::make_tuple(wire::F("from", &T::From), wire::F("to", &T::To), wire::F("error", &T::Error),
                           wire::F("code", &T::Code), wire::F("type", &T::Type));
  }
};

struct DeleteEvent {
  std::string Path, Error;
  int32_t Code = 0, Type = 0;
  static auto WireFields() {
    using T = DeleteEvent;
    return std::make_tuple(wire::F("path", &T::Path), wire::F("error", &T::Error), wire::F("code", &T::Code),
                           wire::F("type", &T::Type));
  }
};

// The daemon's sync state.
struct SyncState {
  enum : int32_t {
    kReady = 0,
    kSyncing = 1,
    kInitializing = 2,
    kUnauthorized = 3,
    kNetworkError = 4,
    kNotStarted = 5,
    kVersionTooOld = 6,
  };
  int32_t value = kReady;

  // The name for 0 to 6 ("ready" ... "versionTooOld"), else the number.
  std::string String() const;
};

struct SyncStateChangedEvent {
  int32_t State = 0;  // a SyncState value
  static auto WireFields() { return std::make_tuple(wire::F("state", &SyncStateChangedEvent::State)); }
};

}  // namespace api::se
