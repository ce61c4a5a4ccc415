#include "daemon/base/oauth/oauth.h"

#include <algorithm>
#include <cctype>

#include "daemon/base/cc/cc.h"

namespace oauth {
namespace {

// The first value of `key` in the form, and whether there is one.
std::pair<std::string, bool> FormValue(const rpc::Form& form, std::string_view key) {
  for (const auto& [k, v] : form)
    if (k == key) return {v, true};
  return {"", false};
}

// Sets `key` to the one value `value`, replacing earlier values.
void FormSet(rpc::Form* form, const std::string& key, std::string value) {
  std::erase_if(*form, [&](const auto& kv) { return kv.first == key; });
  form->emplace_back(key, std::move(value));
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The URL parser's complaint about `url`, or "" when it is well formed
// enough to be sent: no control bytes or spaces, only complete %-escapes.
std::string UrlProblem(const std::string& url) {
  for (size_t i = 0; i < url.size(); i++) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7F) return "parse \"" + url + "\": invalid control character in URL";
    if (c == ' ') return "parse \"" + url + "\": invalid character \" \" in URL";
    if (c == '%' && (i + 2 >= url.size() || !IsHex(url[i + 1]) || !IsHex(url[i + 2])))
      return "parse \"" + url + "\": invalid URL escape \"" + url.substr(i, std::min<size_t>(3, url.size() - i)) + "\"";
  }
  return "";
}

}  // namespace

const err::Error& ErrNoConfig() {
  static const err::Error e = err::New("no Config supplied");
  return e;
}

const err::Error& ErrNoToken() {
  static const err::Error e = err::New("no Token supplied");
  return e;
}

std::pair<std::string, err::Error> Config::AuthCodeURL(const std::string& state) const {
  if (std::string why = UrlProblem(AuthURL); !why.empty()) return {"", err::New("AuthURL malformed: " + why)};
  // Keys in sorted order, as a query encoder that sorts would give them.
  std::string q = rpc::EncodeForm({{"client_id", ClientId},
                                   {"redirect_uri", RedirectURL.empty() ? "oob" : RedirectURL},
                                   {"response_type", "code"},
                                   {"scope", Scope},
                                   {"state", state}});
  std::string base = AuthURL, frag;
  if (size_t h = base.find('#'); h != std::string::npos) {
    frag = base.substr(h);
    base.resize(h);
  }
  size_t qm = base.find('?');
  if (qm == std::string::npos) {
    base += "?" + q;
  } else if (qm + 1 == base.size()) {
    base += q;
  } else {
    base += "&" + q;
  }
  return {base + frag, nullptr};
}

bool Token::expired(const cc::time::Clock& clock) const {
  return TokenExpiry != 0 && clock.Seconds() >= TokenExpiry;
}

Transport::Transport(Config* config, std::shared_ptr<rpc::Transport> base, const cc::time::Clock& clock)
    : config_(config), base_(base ? std::move(base) : rpc::DefaultClient().transport()), clock_(clock) {}

std::shared_ptr<const Token> Transport::CurrentToken() const {
  std::lock_guard lock(mu_);
  return token_;
}

void Transport::SetToken(std::shared_ptr<const Token> token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

rpc::Client Transport::Client() { return rpc::Client(shared_from_this()); }

std::pair<int, err::Error> Transport::updateToken(rpc::Form form, Token* into) {
  if (config_ == nullptr) return {api::EInvalidArgs, ErrNoConfig()};
  form.emplace_back("client_id", config_->ClientId);
  const std::string& url = config_->TokenURL;
  if (std::string why = UrlProblem(url); !why.empty()) return {0, err::New(why)};

  rpc::Request req;
  req.url = url;
  auto [ua, has_ua] = FormValue(form, "user_agent");
  if (!has_ua) ua = config_->Agent;
  if (!ua.empty()) rpc::SetHeader(&req.headers, "User-Agent", ua);
  if (auto [ip, has_ip] = FormValue(form, "remote_ip"); has_ip) rpc::SetHeader(&req.headers, "X-Forwarded-For", ip);
  rpc::SetHeader(&req.headers, "Content-Type", "application/x-www-form-urlencoded");
  std::string body = rpc::EncodeForm(form);
  cc::BytesReader r(body);
  req.body = &r;
  req.length = static_cast<int64_t>(body.size());
  req.deadline_ms = rpc::CallDeadlineMs;

  auto [resp, e] = base_->RoundTrip(req);
  if (e) return {0, e};
  std::string text;
  err::Error read_err = rpc::ReadAll(*resp->body, &text);

  if (resp->status != 200) {
    int code = resp->status;
    ErrorResponse er;
    if (!read_err) json::Unmarshal(text, &er);  // failures ignored
    if (er.ErrorCode != 0) code = er.ErrorCode;
    err::Error out = !er.Error.empty() ? err::New(er.Error) : err::New("invalid response: " + resp->status_text);
    // A failure never reads as success, whatever status or error_code said.
    if (code >= 200 && code <= 299) code = api::EUnexceptedResponse;
    return {code, out};
  }
  if (read_err) return {api::EUnexceptedResponse, read_err};
  if (err::Error de = json::Unmarshal(text, into)) return {api::EUnexceptedResponse, de};
  if (into->TokenExpiry != 0) into->TokenExpiry += clock_.Seconds();
  return {200, nullptr};
}

GrantResult Transport::Grant(rpc::Form form, const std::string& refresh_token) {
  if (config_ == nullptr) return {std::nullopt, api::EInvalidArgs, ErrNoConfig()};
  Token t;
  t.RefreshToken = refresh_token;  // a reply without "refresh_token" keeps it
  auto [code, e] = updateToken(std::move(form), &t);
  if (e) return {std::nullopt, code, e};
  SetToken(std::make_shared<const Token>(t));
  return {t, code, nullptr};
}

GrantResult Transport::ExchangeByPasswordEx(const std::string& user, const std::string& password,
                                            const std::string& device_id) {
  return Grant({{"grant_type", "password"},
                {"username", user},
                {"password", password},
                {"device_id", device_id},
                {"scope", config_ ? config_->Scope : ""}});
}

GrantResult Transport::ExchangeByRefreshToken(const std::string& refresh_token) {
  return Grant({{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}}, refresh_token);
}

GrantResult Transport::ExchangeByPassword(const std::string& user, const std::string& password) {
  return Grant({{"grant_type", "password"},
                {"username", user},
                {"password", password},
                {"scope", config_ ? config_->Scope : ""}});
}

GrantResult Transport::ExchangeByPasswordEx2(const std::string& user, const std::string& password, rpc::Form form) {
  FormSet(&form, "grant_type", "password");
  FormSet(&form, "username", user);
  FormSet(&form, "password", password);
  FormSet(&form, "scope", config_ ? config_->Scope : "");
  return Grant(std::move(form));
}

GrantResult Transport::ExchangeByRefreshTokenEx(const std::string& refresh_token, rpc::Form form) {
  FormSet(&form, "grant_type", "refresh_token");
  FormSet(&form, "refresh_token", refresh_token);
  return Grant(std::move(form), refresh_token);
}

GrantResult Transport::Exchange(const std::string& code) {
  if (config_ == nullptr) return {std::nullopt, api::EInvalidArgs, ErrNoConfig()};
  return Grant({{"grant_type", "authorization_code"},
                {"redirect_uri", config_->RedirectURL.empty() ? "oob" : config_->RedirectURL},
                {"scope", config_->Scope},
                {"code", code}});
}

std::pair<std::shared_ptr<const Token>, err::Error> Transport::Fresh() {
  std::shared_ptr<const Token> tok = CurrentToken();
  if (!tok) return {nullptr, ErrNoToken()};
  if (!tok->expired(clock_)) return {tok, nullptr};

  std::lock_guard refresh(refresh_mu_);
  tok = CurrentToken();  // another request may have refreshed it meanwhile
  if (!tok) return {nullptr, ErrNoToken()};
  if (!tok->expired(clock_)) return {tok, nullptr};
  Token next = *tok;
  // A reply without "expires_in" must not keep (and shift) the old absolute
  // expiry: the refreshed token would then never be refreshed again.
  next.TokenExpiry = 0;
  auto [code, e] = updateToken({{"grant_type", "refresh_token"}, {"refresh_token", tok->RefreshToken}}, &next);
  if (e) return {nullptr, e};
  auto fresh = std::make_shared<const Token>(std::move(next));
  std::lock_guard lock(mu_);
  if (token_ == tok) token_ = fresh;  // unless a grant installed a newer one
  return {token_, nullptr};
}

std::pair<rpc::ResponsePtr, err::Error> Transport::RoundTrip(rpc::Request& req) {
  if (config_ == nullptr) return {nullptr, ErrNoConfig()};
  auto [tok, e] = Fresh();
  if (e) return {nullptr, e};
  rpc::SetHeader(&req.headers, "Authorization", "Bearer " + tok->AccessToken);
  auto reply = base_->RoundTrip(req);
  if (!reply.second && reply.first && reply.first->status == 401) {
    // The service no longer takes this token although our clock says it is
    // valid (its lifetime ran out on the service's clock, or it was
    // revoked). It is marked expired, so that the next request refreshes
    // it; unless a grant or refresh has replaced it meanwhile. This request
    // is not sent again: its body may be a stream that cannot be replayed.
    std::lock_guard lock(mu_);
    if (token_ == tok) {
      Token rejected = *tok;
      rejected.TokenExpiry = 1;
      token_ = std::make_shared<const Token>(std::move(rejected));
    }
  }
  return reply;
}

}  // namespace oauth
