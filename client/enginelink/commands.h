// Typed commands of the daemon and the updater over a CommandChannel. Each
// takes the channel's lock for its one request and reply, returns the
// result code (see channel.h) and stores it in *status as well. Replies are
// read through the daemon's records (common/api_se.h): a member that is
// missing or of another kind gives kResultBadMember.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/enginelink/channel.h"
#include "common/api_se.h"

namespace api::se {
inline namespace client {

// The daemon's sync states as it reports them (common/api_se.h).
using DaemonState = sync_state::Value;
using enum sync_state::Value;

}  // namespace client
}  // namespace api::se

// Command codes.
constexpr int32_t kCmdLogin = 1;
constexpr int32_t kCmdLogout = 2;
constexpr int32_t kCmdAccountInfo = 3;
constexpr int32_t kCmdSyncState = 0x1003;
constexpr int32_t kCmdSyncPaths = 0x1005;
constexpr int32_t kCmdTasks = 0x1006;
constexpr int32_t kCmdSync = 0x1008;
constexpr int32_t kCmdUnsync = 0x1009;
constexpr int32_t kCmdMetric = 0x2000;
constexpr int32_t kCmdQuotaUsage = 0x2002;
constexpr int32_t kCmdQuickOpen = 0x2003;
constexpr int32_t kCmdAccountInfoEx = 0x2004;
constexpr int32_t kCmdQuit = 0x8000;
constexpr int32_t kCmdUpdaterState = 7000;
constexpr int32_t kCmdUpdaterStartUpdate = 7002;
constexpr int32_t kCmdUpdaterInstall = 7003;
constexpr int32_t kCmdUpdaterCheckVersion = 7004;
constexpr int32_t kCmdUpdaterQuit = 7005;

// The updater's states the client relies on.
constexpr int32_t kUpdaterDownloading = 4;
constexpr int32_t kUpdaterDownloaded = 5;

int32_t EngineLogin(CommandChannel& ch, int32_t* status, const std::string& userName, const std::string& password,
                    const std::string& deviceName);
int32_t EngineLogout(CommandChannel& ch, int32_t* status);
int32_t EngineAccountInfo(CommandChannel& ch, int32_t* status, std::string* userName, std::string* fullName,
                          std::string* deviceName);
int32_t EngineAccountInfoEx(CommandChannel& ch, int32_t* status, std::string* userName, std::string* email,
                            bool* activated);
int32_t EngineSyncState(CommandChannel& ch, int32_t* status, int32_t* state);
// Pairs are appended to *paths in the reply's order.
int32_t EngineSyncPaths(CommandChannel& ch, int32_t* status, std::vector<api::se::SyncPath>* paths);
int32_t EngineSync(CommandChannel& ch, int32_t* status, const std::string& remote, const std::string& local);
int32_t EngineUnsync(CommandChannel& ch, int32_t* status, const std::string& remote, const std::string& local);
// Every pair the daemon lists is unsynced in turn.
int32_t EngineUnsyncAll(CommandChannel& ch, int32_t* status);
int32_t EngineTasks(CommandChannel& ch, int32_t* status, api::se::Tasks* tasks);
int32_t EngineMetric(CommandChannel& ch, int32_t* status, api::se::Metric* metric);
int32_t EngineQuotaUsage(CommandChannel& ch, int32_t* status, api::se::QuotaUsage* quota);
int32_t EngineQuickOpen(CommandChannel& ch, int32_t* status, const std::string& url, std::string* signedUrl);
int32_t EngineQuit(CommandChannel& ch, int32_t* status);

// *state is -1 unless the updater answers with an integral "state".
int32_t UpdaterState(CommandChannel& ch, int32_t* status, int32_t* state);
// On success *version takes the reply's "version" when it is a string; on
// failure *errorText is emptied.
int32_t UpdaterCheckVersion(CommandChannel& ch, int32_t* status, const std::string& os, const std::string& arch,
                            const std::string& releasePhase, const std::string& gui, std::string* version,
                            std::string* errorText);
int32_t UpdaterStartUpdate(CommandChannel& ch, int32_t* status, const std::string& os, const std::string& arch,
                           const std::string& gui, const std::string& releasePhase, const std::string& version,
                           const std::string& localPath);
int32_t UpdaterInstall(CommandChannel& ch, int32_t* status, const std::string& path);
int32_t UpdaterQuit(CommandChannel& ch, int32_t* status);
