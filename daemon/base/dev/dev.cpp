#include "daemon/base/dev/dev.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "daemon/base/b64/b64.h"
#include "daemon/base/log/log.h"

namespace dev {

std::pair<std::string, err::Error> GetNicSerialNumber() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    err::Error e = err::New(std::strerror(errno));
    MLOG << "net.Interfaces failed:" << e;
    return {"", e};
  }
  std::string found;
  for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_PACKET) continue;
    if (p->ifa_flags & IFF_LOOPBACK) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
    const unsigned char* a = ll->sll_addr;
    size_t n = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
    if (n == 0 || std::all_of(a, a + n, [](unsigned char c) { return c == 0; })) continue;
    found.assign(reinterpret_cast<const char*>(a), n);
    break;
  }
  freeifaddrs(list);
  if (found.empty()) {
    MLOG << "GetNicSerialNumber failed: not found";
    return {"", err::New(std::strerror(ENOENT))};
  }
  return {found, nullptr};
}

std::string IdFromAddress(const std::string& address) {
  unsigned char h[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(address.data()), address.size(), h);
  return b64::EncodeURL(h, sizeof h);
}

std::string MakeId() {
  auto [addr, e] = GetNicSerialNumber();
  if (e) return MakeRandId();
  return IdFromAddress(addr);
}

std::string MakeRandId() {
  // A uniform r in [0, 2^168) is 21 uniform random bytes read big-endian.
  // Its bytes without the leading zeros go to the start of the buffer; the
  // rest stays zero.
  unsigned char r[21] = {};
  if (RAND_bytes(r, sizeof r) != 1) {
    // The kernel's random source failed: nothing sound to fall back to.
    MLOG << "MakeRandId: no random bytes";
    std::abort();
  }
  size_t lead = 0;
  while (lead < sizeof r && r[lead] == 0) ++lead;
  unsigned char out[21] = {};
  std::memcpy(out, r + lead, sizeof r - lead);
  return b64::EncodeURL(out, sizeof out);
}

}  // namespace dev
