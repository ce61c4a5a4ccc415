// Addresses and texts of the About dialog that configure the product rather
// than its design: the two social pages and the legal notice.
#pragma once

namespace product {

inline constexpr const char* kFirstSocialPage = "https://blog.mivo.example";
inline constexpr const char* kSecondSocialPage = "https://chat.mivo.example";
inline constexpr const char* kCopyrightYear = "\u00a9 2026";
inline constexpr const char* kCopyrightHolder = "The Mivo developers. All rights reserved.";

}  // namespace product
