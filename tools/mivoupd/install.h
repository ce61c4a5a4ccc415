// Installing a downloaded release: its ustar archive is unpacked into a
// staging folder inside the program folder, then each file is renamed into
// its place. Nothing in it is ever run.
#pragma once

#include <string>

namespace mivoupd {

// Unpacks the archive read from `archive` (from its start) into `program_dir`. Only regular files and folders with
// relative names free of "." and ".." are taken; any other entry (links,
// devices, extended headers), a damaged header or a file that would replace
// a folder, or a file or link where the archive has a folder on the way to
// an entry refuses the whole archive with EINVAL before the program folder
// is touched. Files get mode 0755 or 0644 by their owner execute bit, new
// folders 0755. All or nothing: when a step of putting the files in place
// fails, the files replaced so far are put back and the new ones and new
// folders removed, so the old release stays whole. (Should putting an old
// file back fail too, it is left in the staging folder ".install-*".)
int Install(int archive, const std::string& program_dir);

}  // namespace mivoupd
