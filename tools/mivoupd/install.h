// Installing a downloaded release: its ustar archive is unpacked into a
// staging folder inside the program folder, then each file is renamed into
// its place. Nothing in it is ever run.
#pragma once

#include <string>

namespace mivoupd {

// Unpacks the archive read from `archive` (from its start) into `program_dir`. Only regular files and folders with
// relative names free of "." and ".." are taken; any other entry (links,
// devices, extended headers), a damaged header or a file that would replace
// a folder refuses the whole archive with EINVAL before the program folder
// is touched. Files get mode 0755 or 0644 by their owner execute bit.
int Install(int archive, const std::string& program_dir);

}  // namespace mivoupd
