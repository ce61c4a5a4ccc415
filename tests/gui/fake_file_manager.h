// A stand-in for the desktop's file manager on the session bus: it owns
// org.freedesktop.FileManager1 and records the URIs of each ShowItems call.
// It answers on the GUI thread's main loop: pump events while waiting.
#pragma once

#include <string>
#include <vector>

namespace mivotest {

class FakeFileManager {
 public:
  FakeFileManager() = default;
  ~FakeFileManager();
  FakeFileManager(const FakeFileManager&) = delete;
  FakeFileManager& operator=(const FakeFileManager&) = delete;

  // Registers the object and asks for the name; Owned() says when the bus
  // gave it. False when GIO's calls or the session bus are missing.
  bool Start();
  bool Owned() const { return owned_; }
  // The printed arguments of each ShowItems call, e.g.
  // "(['file:///a/b.txt'], '')".
  const std::vector<std::string>& Calls() const { return calls_; }

 private:
  static void OnMethod(void* connection, const char* sender, const char* path, const char* interface,
                       const char* method, void* parameters, void* invocation, void* self);
  static void OnAcquired(void* connection, const char* name, void* self);

  void* connection_ = nullptr;
  unsigned object_ = 0, name_ = 0;
  bool owned_ = false;
  std::vector<std::string> calls_;
};

}  // namespace mivotest
