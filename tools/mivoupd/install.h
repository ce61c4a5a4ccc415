// Installing a downloaded release: its ustar archive is unpacked into a
// staging folder inside the program folder, then each file is renamed into
// its place. Nothing in it is ever run.
//
// The swap is all or nothing across a crash too. Before the first file is
// moved, the staging folder ".install-*" gets a journal (written whole,
// synced) naming every file the swap replaces or adds and every folder it
// makes; the replaced files are set aside in the staging folder, and the
// journal is removed (synced) only once the whole release is in place. A
// staging folder that still holds its journal is an install that did not
// end: Recover puts the old release back from it. A release carries only
// its changed files, so the program folder is changed file by file rather
// than replaced as a whole.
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
// file back fail too, the staging folder keeps it and its journal, and the
// next Recover tries again.) What an earlier install left is recovered
// first; when that fails, nothing is installed and its error returned.
int Install(int archive, const std::string& program_dir);

// Ends what killed installs left in `program_dir`: each staging folder of
// this user that no running install holds is rolled back when it has a
// journal and then removed. *recovered: how many were rolled back. 0, or
// the first error (EBADMSG for a damaged journal); a staging folder that
// could not be rolled back whole is kept.
int Recover(const std::string& program_dir, int* recovered);

}  // namespace mivoupd
