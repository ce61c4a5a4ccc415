// The "Send to Mivo" entry: a desktop entry (XDG) in the user's applications
// folder, offered by file managers in their "Open With" lists for any file
// or folder, that runs the send-to program on the chosen items.
#pragma once

#include <string>
#include <vector>

namespace shell {

class CSendtoMgr {
 public:
  // The one special folder the client asks for: the send-to place, here
  // $XDG_DATA_HOME/applications.
  static constexpr int kSendTo = 9;

  virtual ~CSendtoMgr() = default;

  // The special folder with a trailing '/'; false for an id that has none.
  bool GetSpecialFolder(int folder_id, std::string* path) const;
  // The entry `name`.desktop exists in that folder.
  bool LinkExists(int folder_id, const std::string& name) const;
  // Writes `name`.desktop there: it runs `target` ("_this": the running
  // program) with linkArguments and the chosen items, shows `description`
  // and `icon_path` (desktop entries have no icon index). 1 on success, 0
  // otherwise (no folder, a name that is not a plain file name, a target no
  // Exec line can start (see DesktopExec), a write error).
  int CreateLink(const std::string& target, const std::string& name, int folder_id, const std::string& description,
                 const std::string& icon_path, int icon_index) const;

  // Arguments placed after the target, each handed over as it is.
  std::vector<std::string> linkArguments;
};

}  // namespace shell
