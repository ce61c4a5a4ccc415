// The request and reply records of the daemon's commands and the bodies of
// its events, as both programs read and write them (field mapping:
// common/wire.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/wire.h"

namespace api::se {

// `Task::Type`, like the `Type` of file events.
constexpr int32_t kTypeUpload = 17;
constexpr int32_t kTypeDownload = 18;

// Body of the login command.
struct LoginArgs {
  bool operator==(const LoginArgs&) const = default;
  std::string UserName, Password, DeviceName;
  static auto WireFields() {
    using T = LoginArgs;
    return std::make_tuple(wire::F("userName", &T::UserName), wire::F("password", &T::Password),
                           wire::F("deviceName", &T::DeviceName));
  }
};

struct AccountInfo {
  bool operator==(const AccountInfo&) const = default;
  std::string UserName, FullName, DeviceName;
  static auto WireFields() {
    using T = AccountInfo;
    return std::make_tuple(wire::F("userName", &T::UserName), wire::F("fullName", &T::FullName),
                           wire::F("deviceName", &T::DeviceName));
  }
};

struct AccountInfoEx {
  bool operator==(const AccountInfoEx&) const = default;
  std::string UserName, Email;
  bool Activated = false;
  static auto WireFields() {
    using T = AccountInfoEx;
    return std::make_tuple(wire::F("userName", &T::UserName), wire::F("email", &T::Email),
                           wire::F("activated", &T::Activated));
  }
};

// Body of the sync and unsync commands; the sync paths reply is a list of it.
struct SyncPath {
  bool operator==(const SyncPath&) const = default;
  std::string Remote, Local;
  static auto WireFields() {
    using T = SyncPath;
    return std::make_tuple(wire::F("remote", &T::Remote), wire::F("local", &T::Local));
  }
};

// Byte counts, speeds and times are numeric (wire::kNumeric): a reader
// takes them as reals too.

// One running transfer.
struct Task {
  bool operator==(const Task&) const = default;
  std::string Path;
  int64_t Fsize = 0, Transferred = 0;
  int64_t Speed = 0;  // bytes per second
  int32_t Type = 0;   // kTypeUpload or kTypeDownload
  static auto WireFields() {
    using T = Task;
    return std::make_tuple(wire::F("path", &T::Path), wire::F("fsize", &T::Fsize, wire::kNumeric),
                           wire::F("transferred", &T::Transferred, wire::kNumeric),
                           wire::F("speed", &T::Speed, wire::kNumeric),
                           wire::F("type", &T::Type));
  }
};

struct Tasks {
  bool operator==(const Tasks&) const = default;
  std::vector<Task> Doing;
  int32_t TodoCount = 0;  // queued entries not listed in Doing
  static auto WireFields() {
    using T = Tasks;
    return std::make_tuple(wire::F("doing", &T::Doing), wire::F("todoCount", &T::TodoCount));
  }
};

// Bytes per second.
struct NetworkRate {
  bool operator==(const NetworkRate&) const = default;
  int64_t UploadSpeed = 0, DownloadSpeed = 0;
  static auto WireFields() {
    using T = NetworkRate;
    return std::make_tuple(wire::F("uploadSpeed", &T::UploadSpeed), wire::F("downloadSpeed", &T::DownloadSpeed));
  }
};

// Bytes.
struct QuotaUsage {
  bool operator==(const QuotaUsage&) const = default;
  int64_t SpaceQuota = 0, SpaceUsage = 0, ThroughputQuota = 0, ThroughputUsage = 0;
  static auto WireFields() {
    using T = QuotaUsage;
    return std::make_tuple(wire::F("spaceQuota", &T::SpaceQuota, wire::kNumeric),
                           wire::F("spaceUsage", &T::SpaceUsage, wire::kNumeric),
                           wire::F("throughputQuota", &T::ThroughputQuota, wire::kNumeric),
                           wire::F("throughputUsage", &T::ThroughputUsage, wire::kNumeric));
  }
};

// One direction's transfer numbers since it last went idle; times in 100-ns
// units since the Unix epoch.
struct MetricResult {
  bool operator==(const MetricResult&) const = default;
  int64_t Fsize = 0;  // bytes of every file queued
  int32_t FileCount = 0;
  int32_t OtherCount = 0;  // folders and deletions
  int64_t ProcessedFsize = 0;
  int32_t ProcessedFileCount = 0;
  int32_t ProcessedOtherCount = 0;
  int64_t TransferringFsize = 0;  // sizes of the running transfers
  int64_t Transferring = 0;       // bytes the running transfers have moved
  int64_t StartTime = 0;
  int64_t EndTime = 0;
  static auto WireFields() {
    using T = MetricResult;
    return std::make_tuple(wire::F("fsize", &T::Fsize, wire::kNumeric), wire::F("fileCount", &T::FileCount, wire::kIntegerOnly),
                           wire::F("otherCount", &T::OtherCount, wire::kIntegerOnly),
                           wire::F("throughput", &T::ProcessedFsize, wire::kNumeric),
                           wire::F("fileProcessed", &T::ProcessedFileCount, wire::kIntegerOnly),
                           wire::F("otherProcessed", &T::ProcessedOtherCount, wire::kIntegerOnly),
                           wire::F("transferringFsize", &T::TransferringFsize, wire::kNumeric),
                           wire::F("transferring", &T::Transferring, wire::kNumeric),
                           wire::F("start", &T::StartTime, wire::kNumeric), wire::F("end", &T::EndTime, wire::kNumeric));
  }
};

struct Metric {
  bool operator==(const Metric&) const = default;
  MetricResult Upload, Download;
  static auto WireFields() {
    using T = Metric;
    return std::make_tuple(wire::F("upload", &T::Upload), wire::F("download", &T::Download));
  }
};

// The daemon's sync states, as the syncState reply and the state-changed
// event carry them. In a namespace of their own: the daemon's reply codes
// share api::se, and kNotStarted is one of them too.
namespace sync_state {
enum Value : int32_t {
  kReady = 0,
  kSyncing = 1,
  kInitializing = 2,
  kUnauthorized = 3,
  kNetworkError = 4,
  kNotStarted = 5,
  kVersionTooOld = 6,
};
}  // namespace sync_state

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

// Event records, the bodies of the event frames. `Type` is kTypeUpload or
// kTypeDownload; `Code` the task's result code. Both are unsigned 32-bit: a
// negative one is not a valid body. A record the client could not read
// stays empty.
struct StartSyncFileEvent {
  bool operator==(const StartSyncFileEvent&) const = default;
  std::string Id, File;
  uint32_t Type = 0;
  static auto WireFields() {
    using T = StartSyncFileEvent;
    return std::make_tuple(wire::F("id", &T::Id), wire::F("path", &T::File), wire::F("type", &T::Type));
  }
};

struct FinishSyncFileEvent {
  bool operator==(const FinishSyncFileEvent&) const = default;
  std::string Id, File, Error;  // Error empty when none
  uint32_t Code = 0, Type = 0;
  static auto WireFields() {
    using T = FinishSyncFileEvent;
    return std::make_tuple(wire::F("id", &T::Id), wire::F("path", &T::File), wire::F("error", &T::Error),
                           wire::F("code", &T::Code), wire::F("type", &T::Type));
  }
};

struct MkdirEvent {
  bool operator==(const MkdirEvent&) const = default;
  std::string Dir, Error;
  uint32_t Code = 0, Type = 0;
  static auto WireFields() {
    using T = MkdirEvent;
    return std::make_tuple(wire::F("path", &T::Dir), wire::F("error", &T::Error), wire::F("code", &T::Code),
                           wire::F("type", &T::Type));
  }
};

struct MoveEvent {
  bool operator==(const MoveEvent&) const = default;
  std::string From, To, Error;
  uint32_t Code = 0, Type = 0;
  static auto WireFields() {
    using T = MoveEvent;
    return std::make_tuple(wire::F("from", &T::From), wire::F("to", &T::To), wire::F("error", &T::Error),
                           wire::F("code", &T::Code), wire::F("type", &T::Type));
  }
};

struct DeleteEvent {
  bool operator==(const DeleteEvent&) const = default;
  std::string Path, Error;
  uint32_t Code = 0, Type = 0;
  static auto WireFields() {
    using T = DeleteEvent;
    return std::make_tuple(wire::F("path", &T::Path), wire::F("error", &T::Error), wire::F("code", &T::Code),
                           wire::F("type", &T::Type));
  }
};

struct SyncStateChangedEvent {
  bool operator==(const SyncStateChangedEvent&) const = default;
  int32_t State = 0;  // the daemon's sync state
  static auto WireFields() { return std::make_tuple(wire::F("state", &SyncStateChangedEvent::State)); }
};

}  // namespace api::se

namespace se {

// Reply of the sync state and stat commands, body of the state event.
struct syncState {
  bool operator==(const syncState&) const = default;
  int32_t State = 0;
  static auto WireFields() { return std::make_tuple(wire::F("state", &syncState::State)); }
};

// Body of the stat command.
struct statReq {
  bool operator==(const statReq&) const = default;
  std::string Path;
  static auto WireFields() { return std::make_tuple(wire::F("path", &statReq::Path)); }
};

// Body and reply of the quick-open command.
struct quickOpenArgs {
  bool operator==(const quickOpenArgs&) const = default;
  std::string URL;
  static auto WireFields() { return std::make_tuple(wire::F("url", &quickOpenArgs::URL)); }
};

}  // namespace se
