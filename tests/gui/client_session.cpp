/*
 * Test session that points the client's website option at a local address and, at tear-down,
 * closes and destroys any open frame before the user session ends.
 */
#include "testing/gui.h"
#include "tests/gui/session.h"

namespace mivotest {

void ClientSession::SetUp() {
  UserSession::SetUp();
  context.options.website = "http://127.0.0.1:8999";
}

void ClientSession::TearDown() {
  if (frame) {
    CloseFrame();
    frame->Destroy();
    Settle();
  }
  UserSession::TearDown();
}

void ClientSession::CloseFrame() {
  if (closed_) return;
  closed_ = true;
  frame->Close(false);
}

}  // namespace mivotest
