/*
 * Registers the engine's reply texts with the ipc code registry, and turns a sync state into its
 * log name.
 */
#include "daemon/ipc/api_se.h"

#include "daemon/ipc/ipc.h"

namespace api::se {

void RegisterErrnos() {
  ipc::RegisterErrno({{kUnexpectedError, "unexcepted error"},
                      {kNotStarted, "not started"},
                      {kNoSyncDirectory, "no sync directory"}});
}

std::string SyncState::String() const {
  static const char* const kNames[] = {"ready",        "syncing",    "initializing", "unauthorized",
                                       "networkError", "notStarted", "versionTooOld"};
  // Only 0 to 6 index the table. A negative or larger value prints as its number, so 7 gives "7"
  // and -1 gives "-1".
  if (value >= 0 && value <= 6) return kNames[value];
  return std::to_string(value);
}

}  // namespace api::se
