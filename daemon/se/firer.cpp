#include "daemon/se/firer.h"

#include "daemon/base/json/json.h"
#include "daemon/base/log/log.h"
#include "daemon/ipc/api_se.h"

namespace se {

namespace {

// A task that reports done together with an error did not do its work.
// Result codes are never negative.
uint32_t eventCode(int32_t code, const err::Error& e) {
  return static_cast<uint32_t>((code == zse::kResultDone && e) ? 0 : code);
}

uint32_t typeOf(int32_t mode) { return static_cast<uint32_t>(syncTypes[mode == zse::kModePush ? 1 : 0]); }

size_t index(int32_t mode) { return mode == zse::kModePush ? 1 : 0; }

}  // namespace

SyncEventFirer::SyncEventFirer(FireFn fire, WantFn wanted)
    : fire_(std::move(fire)), wanted_(std::move(wanted)), m_{std::make_shared<zse::Metric>(), std::make_shared<zse::Metric>()} {}

int32_t SyncEventFirer::State() const {
  std::lock_guard lk(mu_);
  return state_;
}

void SyncEventFirer::OnStartSync(int32_t mode) {
  const int32_t bit = 1 << index(mode);
  int32_t state;
  {
    std::lock_guard lk(mu_);
    if (state_ & bit) return;
    // The metric starts before the bit is visible, so a metric read while
    // the direction runs always has its start time.
    m_[index(mode)]->Start();
    state_ |= bit;
    state = state_;
    // Fired under the lock (firing never blocks) so that subscribers see
    // 0x1 and 0x2 in the order of the bit changes.
    fire_(api::se::kEventSyncStart, nullptr);
  }
  MLOG << "OnStartSync state: " << state;
}

void SyncEventFirer::OnFinishSync(int32_t mode) {
  const int32_t bit = 1 << index(mode);
  int32_t state;
  {
    std::lock_guard lk(mu_);
    state_ &= ~bit;
    state = state_;
    if (state == 0) fire_(api::se::kEventSyncDone, nullptr);
  }
  MLOG << "OnFinishSync state: " << state;
  m_[index(mode)]->Finish();
}

void SyncEventFirer::OnStartSyncFile(int32_t mode, const std::string& id, const std::string& path) {
  if (!wanted(api::se::kEventStartSyncFile)) return;
  api::se::StartSyncFileEvent ev{id, path, typeOf(mode)};
  Json::Value v = json::Encode(ev);
  fire_(api::se::kEventStartSyncFile, &v);
}

void SyncEventFirer::OnFinishSyncFile(int32_t mode, const std::string& id, const std::string& path, int32_t code,
                                      const err::Error& e) {
  if (!wanted(api::se::kEventFinishSyncFile)) return;
  api::se::FinishSyncFileEvent ev{id, path, e.Text(), eventCode(code, e), typeOf(mode)};
  Json::Value v = json::Encode(ev);
  fire_(api::se::kEventFinishSyncFile, &v);
}

void SyncEventFirer::OnMkdir(int32_t mode, const std::string& path, int32_t code, const err::Error& e) {
  if (!wanted(api::se::kEventMkdir)) return;
  api::se::MkdirEvent ev{path, e.Text(), eventCode(code, e), typeOf(mode)};
  Json::Value v = json::Encode(ev);
  fire_(api::se::kEventMkdir, &v);
}

void SyncEventFirer::OnMove(int32_t mode, const std::string& from, const std::string& to, int32_t code,
                            const err::Error& e) {
  if (!wanted(api::se::kEventMove)) return;
  api::se::MoveEvent ev{from, to, e.Text(), eventCode(code, e), typeOf(mode)};
  Json::Value v = json::Encode(ev);
  fire_(api::se::kEventMove, &v);
}

void SyncEventFirer::OnDelete(int32_t mode, const std::string& path, int32_t code, const err::Error& e) {
  if (!wanted(api::se::kEventDelete)) return;
  api::se::DeleteEvent ev{path, e.Text(), eventCode(code, e), typeOf(mode)};
  Json::Value v = json::Encode(ev);
  fire_(api::se::kEventDelete, &v);
}

}  // namespace se
