// Test double of the flows' screen: every notice, message and balloon is one
// line of `log`, in order; questions get `answer`.
#pragma once

#include <wx/defs.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/ui/update/update_flow.h"

namespace update {

class RecordingUi : public IUpdateUi {
 public:
  std::vector<std::string> log;
  int answer = wxYES;
  bool trayInstalled = true;
  std::function<void()> onQuestion;  // runs while the question is open

  std::thread::id guiThread = std::this_thread::get_id();
  // Runs while a cancellable step runs (on this thread), with its flag.
  std::function<void(std::atomic<bool>* cancel)> onProgress;
  // Runs while a busy step runs (on this thread), with its notice's text.
  std::function<void(const std::string& text)> onBusy;

  // Steps run on a worker of their own, as on the screen.
  void RunBusy(const wxString& text, const std::function<void()>& step) override {
    if (!text.empty()) log.push_back("busy " + text.ToStdString());
    std::thread worker(step);
    if (onBusy) onBusy(text.ToStdString());
    worker.join();
    if (!text.empty()) log.push_back("idle");
  }
  void RunCancellable(const wxString& text, std::atomic<bool>* cancel,
                      const std::function<void()>& step) override {
    log.push_back("busy " + text.ToStdString());
    std::thread worker(step);
    if (onProgress) onProgress(cancel);
    worker.join();
    log.push_back("idle");
  }
  int ShowMessage(const wxString& text, const wxString& title, long style) override {
    log.push_back(title.ToStdString() + ": " + text.ToStdString());
    if (!(style & wxYES_NO)) return wxOK;
    if (onQuestion) onQuestion();
    return answer;
  }
  bool IsTrayInstalled() override { return trayInstalled; }
  void ShowBalloon(bool clearReadme, const wxString& title, const wxString& text) override {
    log.push_back(std::string(clearReadme ? "balloon! " : "balloon ") + title.ToStdString() +
                  ": " + text.ToStdString());
  }
};

}  // namespace update
