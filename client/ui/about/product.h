// Addresses and texts that configure the product rather than its design:
// the web site, the two social pages and the legal notice.
#pragma once

namespace product {

// The web site as shown, and the address a click opens.
inline constexpr const char* kWebsiteLabel = "http://mivo.example.com";
inline constexpr const char* kWebsiteSecure = "https://mivo.example.com";
inline constexpr const char* kFirstSocialPage = "https://blog.example.com/mivo";
inline constexpr const char* kSecondSocialPage = "https://chat.example.com/mivo";
inline constexpr const char* kCopyrightYear = "\u00a9 2026";
inline constexpr const char* kCopyrightHolder = "The Mivo developers. All rights reserved.";

}  // namespace product
