// The engine's sync states and reply codes. The command and event records
// both programs share are in common/api_se.h.
#pragma once

#include <cstdint>
#include <string>

#include "common/api_se.h"
#include "daemon/base/json/json.h"

namespace api::se {

// Event types and records: common/api_se.h.

// Reply codes of the engine.
constexpr int32_t kUnexpectedError = 1000;
constexpr int32_t kNotStarted = 1001;
constexpr int32_t kNoSyncDirectory = 1002;

// Adds 1000-1002 to the reply-code registry (ipc::RegisterErrno). Call at
// start-up.
void RegisterErrnos();

// The daemon's sync state; its values are common/api_se.h's.
struct SyncState {
  using enum sync_state::Value;
  int32_t value = kReady;

  // The name for 0 to 6 ("ready" ... "versionTooOld"), else the number.
  std::string String() const;
};

}  // namespace api::se
