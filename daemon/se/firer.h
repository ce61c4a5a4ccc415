// The event firer: turns the syncers' progress calls into pipe events.
//
// Called from both run loops and from transfer workers at the same time.
// mu_ guards the direction bits; the start and done events are fired under
// it (firing never blocks and takes only the event channel's leaf locks);
// a metric's own mutex is taken inside it at a start.
#pragma once

#include <json/json.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "daemon/base/err/err.h"
#include "daemon/zse/metric.h"
#include "daemon/zse/zse.h"

namespace se {

// `Type` of file events by direction: pull (0) 18, push (1) 17.
constexpr std::array<int32_t, 2> syncTypes = {18, 17};

class SyncEventFirer : public zse::SyncEvent {
 public:
  // Hands one event to the subscribers without blocking; `body` null for an
  // event without body.
  using FireFn = std::function<void(int32_t type, const Json::Value* body)>;
  // Whether anyone takes events of `type` now; a file or entry event that
  // nobody takes is neither built nor fired. Empty: every event is.
  using WantFn = std::function<bool(int32_t type)>;

  explicit SyncEventFirer(FireFn fire, WantFn wanted = nullptr);

  void OnDelete(int32_t mode, const std::string& path, int32_t code, const err::Error& e) override;
  void OnFinishSync(int32_t mode) override;
  void OnFinishSyncFile(int32_t mode, const std::string& id, const std::string& path, int32_t code,
                        const err::Error& e) override;
  void OnMkdir(int32_t mode, const std::string& path, int32_t code, const err::Error& e) override;
  void OnMove(int32_t mode, const std::string& from, const std::string& to, int32_t code,
              const err::Error& e) override;
  void OnStartSync(int32_t mode) override;
  void OnStartSyncFile(int32_t mode, const std::string& id, const std::string& path) override;

  // Index 0 pull, 1 push. They outlive sync instances.
  const std::shared_ptr<zse::Metric>& PullMetric() const { return m_[0]; }
  const std::shared_ptr<zse::Metric>& PushMetric() const { return m_[1]; }
  // The direction bits: bit 0 pull, bit 1 push.
  int32_t State() const;

 private:
  bool wanted(int32_t type) const { return !wanted_ || wanted_(type); }

  FireFn fire_;
  WantFn wanted_;
  std::array<std::shared_ptr<zse::Metric>, 2> m_;
  mutable std::mutex mu_;
  int32_t state_ = 0;  // guarded by mu_
};

}  // namespace se
