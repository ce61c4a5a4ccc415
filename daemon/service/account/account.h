// The account client: the signed-in user's details, one-time login tokens
// for the service's web pages, and the other account operations of the
// service. Requests go through the default HTTP client (no bearer
// transport): the access token travels as a form field. Every request also
// sends "client_id"; the client secret is kept and never sent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "daemon/base/err/err.h"
#include "daemon/base/json/json.h"
#include "daemon/base/oauth/oauth.h"
#include "daemon/base/rpc/rpc.h"

namespace account {

// The reply of "/user/info".
struct UserInfo {
  uint32_t Uid = 0;
  std::string UserId;  // the user's sign-in name
  std::string Email;
  bool IsActivated = false;  // e-mail address verified
  uint32_t UserType = 0;
  int32_t DeviceNum = 0;
  int32_t InvitationNum = 0;
  static auto WireFields() {
    return std::make_tuple(wire::F("uid", &UserInfo::Uid), wire::F("userid", &UserInfo::UserId),
                           wire::F("email", &UserInfo::Email), wire::F("is_activated", &UserInfo::IsActivated),
                           wire::F("user_type", &UserInfo::UserType), wire::F("device_num", &UserInfo::DeviceNum),
                           wire::F("invitation_num", &UserInfo::InvitationNum));
  }
};

// The reply of "/user/login_token".
struct LoginTokenRet {
  std::string LoginToken;
  int32_t ExpiresIn = 0;  // seconds
  static auto WireFields() {
    return std::make_tuple(wire::F("login_token", &LoginTokenRet::LoginToken),
                           wire::F("expires_in", &LoginTokenRet::ExpiresIn));
  }
};

// Made per use; not shared between threads.
struct Service {
  std::string Host;
  std::string ClientId;
  std::string ClientSecret;  // never sent
  rpc::Client Client = rpc::DefaultClient();

  std::tuple<account::UserInfo, int, err::Error> UserInfo(const std::string& access_token) const;
  std::tuple<LoginTokenRet, int, err::Error> LoginToken(const std::string& access_token) const;
  std::tuple<oauth::Token, int, err::Error> QuickLogin(const std::string& login_token) const;
  std::tuple<oauth::Token, int, err::Error> Signup(const std::string& email, const std::string& password,
                                                   const std::string& from) const;
  std::pair<int, err::Error> SendInvitation(const std::string& access_token, const std::string& email) const;
  std::pair<int, err::Error> SendActivation(const std::string& email) const;
  std::pair<int, err::Error> Activate(const std::string& activation_token) const;
  std::pair<int, err::Error> ForgetPassword(const std::string& email) const;
  std::pair<int, err::Error> ResetPassword(const std::string& new_password, const std::string& reset_token) const;
  std::pair<int, err::Error> ChangePassword(const std::string& access_token, const std::string& password,
                                            const std::string& new_password) const;
  std::pair<int, err::Error> Logout(const std::string& access_token, const std::string& refresh_token) const;
  std::pair<int, err::Error> SetUserType(const std::string& access_token, const std::string& user_id,
                                         const std::string& user_type) const;

  // Posts `form` (plus client_id) to Host + path and maps the reply:
  // 2xx: (status, null) after decoding into `result` (an undecodable body
  // gives 9998); otherwise (status or the body's non-zero "error_code", the
  // body's "error" text or api::Errno of the code), the body read only when
  // it is "application/json" exactly. A failure never carries a 2xx code
  // (it becomes 9998). No reply: (9999, the transport's error), or (9997,
  // timeout).
  std::pair<int, err::Error> sendPostRequest(const rpc::Result& result, const std::string& path,
                                             rpc::Form form) const;
};

std::unique_ptr<Service> New(std::string host, std::string client_id, std::string client_secret);

}  // namespace account
