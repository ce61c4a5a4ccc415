/*
 * Each error value is made once, on its first call, and that same object is returned every time so
 * callers can compare against it.
 */
#include "daemon/service/ios/errors.h"

namespace ios {

const err::Error& EIoUnresumable() {
  static const err::Error e = err::New("io unresumable");
  return e;
}

const err::Error& EIoCanceled() {
  static const err::Error e = err::New("io canceled");
  return e;
}

}  // namespace ios
