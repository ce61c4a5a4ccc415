// The one letter-case fold of the project. The service tells names apart
// without regard to letter case, so every place that compares names folds
// them with this: the local model, the base table (its stored column c),
// conflict names, and devcloud.
//
// It lowers every letter that has a lower case of the same UTF-8 length,
// by the C library's C.UTF-8 tables ("É" and "é", "Σ" and "σ" are one name;
// "ß" stays itself), ASCII letters included; other bytes and malformed
// UTF-8 are kept as they are. The byte length of a name never changes.
#pragma once

#include <string>

namespace cc {

std::string FoldCase(const std::string& s);

}  // namespace cc
