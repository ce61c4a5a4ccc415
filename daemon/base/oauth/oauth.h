// The OAuth2 token client: the configuration, the token, the grants the
// daemon uses (password with a device id, refresh token) and the bearer
// transport that puts "Authorization: Bearer <access token>" on every
// request of the file-system, transfer and host-directory clients.
//
//   oauth::Config cfg{.ClientId = ...};
//   auto bearer = std::make_shared<oauth::Transport>(&cfg);
//   cfg.TokenURL = account_host + "/oauth2/token";   // before the first grant
//   auto [tok, code, e] = bearer->ExchangeByPasswordEx(user, pw, device_id);
//   rpc::Client fs_conn(bearer);                     // every request bears the token
//
// The current token is an immutable record swapped under a lock, so readers
// never see half of one. An expired token is refreshed before a request is
// sent, once even when several threads find it expired together (the others
// wait for that refresh and use its result).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "daemon/base/cc/time.h"
#include "daemon/base/err/err.h"
#include "daemon/base/json/json.h"
#include "daemon/base/rpc/rpc.h"

namespace oauth {

struct Config {
  std::string ClientId{};      // sent as "client_id" with every grant
  std::string ClientSecret{};  // never sent
  std::string Scope{};         // sent as "scope" with password and code grants
  std::string AuthURL{};       // authorization page (code grant only)
  // Token endpoint every grant posts to. Set before the first grant and not
  // changed while requests run.
  std::string TokenURL{};
  std::string RedirectURL{};  // code grant only; "" means "oob"
  std::string Agent{};        // User-Agent of token requests; "" = the transport's

  // The authorization page address with response_type, client_id,
  // redirect_uri, scope and state appended to AuthURL's query.
  std::pair<std::string, err::Error> AuthCodeURL(const std::string& state) const;
};

struct Token {
  std::string AccessToken;
  std::string RefreshToken;
  // In a reply: seconds of validity. Once received: the absolute expiry in
  // seconds since the Unix epoch. 0: never expires.
  int64_t TokenExpiry = 0;

  // True when TokenExpiry is set and `clock`'s time is at or past it.
  bool expired(const cc::time::Clock& clock = cc::time::System()) const;

  static auto WireFields() {
    return std::make_tuple(wire::F("access_token", &Token::AccessToken),
                           wire::F("refresh_token", &Token::RefreshToken),
                           wire::F("expires_in", &Token::TokenExpiry));
  }
};

// The body of a failed token request.
struct ErrorResponse {
  std::string Error;
  int32_t ErrorCode = 0;
  std::string ErrorDescription;

  static auto WireFields() {
    return std::make_tuple(wire::F("error", &ErrorResponse::Error), wire::F("error_code", &ErrorResponse::ErrorCode),
                           wire::F("error_description", &ErrorResponse::ErrorDescription));
  }
};

// (token or none, code, error) of a grant.
using GrantResult = std::tuple<std::optional<Token>, int, err::Error>;

// "no Config supplied" / "no Token supplied": sentinels.
const err::Error& ErrNoConfig();
const err::Error& ErrNoToken();

class Transport : public rpc::Transport, public std::enable_shared_from_this<Transport> {
 public:
  // `config` is the engine's, not owned, and must outlive the transport; null
  // makes every grant and request fail with ErrNoConfig(). `base` is the
  // transport that sends (null: the default curl transport).
  explicit Transport(Config* config, std::shared_ptr<rpc::Transport> base = nullptr,
                     const cc::time::Clock& clock = cc::time::System());

  // The bearer step: refreshes an expired token first (a failed refresh
  // fails the request, which is then not sent), sets "Authorization" on the
  // request and sends it. No token: ErrNoToken(), nothing sent. A 401 reply
  // is returned as it is, and marks the token it was sent with as expired
  // (refreshed by the next request).
  std::pair<rpc::ResponsePtr, err::Error> RoundTrip(rpc::Request& req) override;

  // Grants. On success the new token becomes the current token; on failure
  // the current token stays.
  GrantResult ExchangeByPasswordEx(const std::string& user, const std::string& password,
                                   const std::string& device_id);
  GrantResult ExchangeByRefreshToken(const std::string& refresh_token);
  GrantResult ExchangeByPassword(const std::string& user, const std::string& password);
  GrantResult ExchangeByPasswordEx2(const std::string& user, const std::string& password, rpc::Form form);
  GrantResult ExchangeByRefreshTokenEx(const std::string& refresh_token, rpc::Form form);
  GrantResult Exchange(const std::string& code);

  // An HTTP client whose requests go through this transport. The transport
  // must be owned by a shared_ptr.
  rpc::Client Client();

  // The current token (null before the first grant).
  std::shared_ptr<const Token> CurrentToken() const;
  // Replaces the current token (null: none, as after signing out).
  void SetToken(std::shared_ptr<const Token> token);

  // The token request shared by the grants and the refresh: posts `form`
  // (plus client_id) to TokenURL and decodes a 200 reply into `into`
  // (absent keys keep their values; a non-zero expiry becomes absolute).
  // Returns (code, error); code 0 when no reply came.
  std::pair<int, err::Error> updateToken(rpc::Form form, Token* into);

 private:
  // `refresh_token`: the one a refresh grant sends, kept when the reply
  // carries none (the contract allows that); "" for the other grants.
  GrantResult Grant(rpc::Form form, const std::string& refresh_token = "");
  // The token to send with, refreshed first when it has expired.
  std::pair<std::shared_ptr<const Token>, err::Error> Fresh();

  Config* config_;
  std::shared_ptr<rpc::Transport> base_;
  const cc::time::Clock& clock_;

  // Lock order: refresh_mu_ before mu_.
  std::mutex refresh_mu_;  // held for the whole of a refresh
  mutable std::mutex mu_;  // guards token_
  std::shared_ptr<const Token> token_;
};

}  // namespace oauth
