/*
 * Implements the account client's HTTP calls. Each public operation builds a form of its own
 * fields and passes it to sendPostRequest, together with a pointer to a reply struct or nullptr.
 * sendPostRequest appends client_id, posts to Host + path, and turns transport failures, statuses
 * and JSON error bodies into an (int code, err::Error) pair. Operations with a reply return the
 * struct next to that pair, so callers must test the error before trusting the struct.
 */
#include "daemon/service/account/account.h"

#include "daemon/base/log/log.h"

namespace account {

// Moves the three strings into a fresh Service; Client keeps its default from
// rpc::DefaultClient().
std::unique_ptr<Service> New(std::string host, std::string client_id, std::string client_secret) {
  auto s = std::make_unique<Service>();
  s->Host = std::move(host);
  s->ClientId = std::move(client_id);
  s->ClientSecret = std::move(client_secret);
  return s;
}

// `form` is taken by value, so appending client_id never alters the caller's list; client_id
// always ends up last, after the operation's own fields.
std::pair<int, err::Error> Service::sendPostRequest(const rpc::Result& result, const std::string& path,
                                                    rpc::Form form) const {
  std::string url = Host + path;
  form.emplace_back("client_id", ClientId);
  auto [resp, e] = Client.PostForm(url, form);
  if (e) {
    MLOG << "POST Failed: " << rpc::StripQuery(url) << "\n\nError: " << e << "\n\n";
    // Only a timeout keeps its own code; any other transport error, such as a refused connection,
    // is reported as api::EInternal with the original error attached.
    return {api::CodeOf(e) == api::ETimeout ? api::ETimeout : api::EInternal, e};
  }
  int code = resp->status;
  MLOG << "POST " << code << " " << rpc::StripQuery(url);

  if (code / 100 == 2) {
    // With a null result (the reply-less operations) or an empty body, nothing is decoded and the
    // reply struct stays default-constructed. Content-Type is not checked here, so a 2xx
    // text/plain body is still parsed as JSON.
    if (result && resp->content_length != 0) {
      std::string body;
      err::Error de = rpc::ReadAll(*resp->body, &body);
      Json::Value v;
      // Each step runs only if the previous one succeeded, so `de` holds the first failure among
      // reading, parsing and decoding.
      if (!de) de = json::Parse(body, &v);
      if (!de) de = result.Decode(v);
      if (de) return {api::EUnexceptedResponse, de};
    }
    return {code, nullptr};
  }
  err::Error out;
  // The type must match exactly: "application/json; charset=utf-8" skips the body, so a 400 with
  // that type yields api::Errno(400).
  if (resp->content_length != 0 && resp->Header("Content-Type") == "application/json") {
    std::string body;
    oauth::ErrorResponse er;
    if (!rpc::ReadAll(*resp->body, &body)) json::Unmarshal(body, &er);  // failures ignored
    // A non-zero error_code replaces the HTTP status. For example, a 400 with {"error_code":612}
    // returns 612 and, lacking "error" text, api::Errno(612).
    if (er.ErrorCode != 0) code = er.ErrorCode;
    if (!er.Error.empty()) out = err::New(er.Error);
  }
  if (!out) out = api::Errno(code);
  // Reached when the body's error_code is itself 2xx, e.g. 200 with "odd": the code becomes
  // api::EUnexceptedResponse while the text stays "odd".
  if (code >= 200 && code <= 299) code = api::EUnexceptedResponse;
  return {code, out};
}

std::tuple<account::UserInfo, int, err::Error> Service::UserInfo(const std::string& access_token) const {
  // Qualified because inside a Service member the bare name UserInfo denotes this member function.
  account::UserInfo ret;
  auto [code, e] = sendPostRequest(&ret, "/user/info", {{"access_token", access_token}});
  return {ret, code, e};
}

std::tuple<LoginTokenRet, int, err::Error> Service::LoginToken(const std::string& access_token) const {
  LoginTokenRet ret;
  auto [code, e] = sendPostRequest(&ret, "/user/login_token", {{"access_token", access_token}});
  return {ret, code, e};
}

std::tuple<oauth::Token, int, err::Error> Service::QuickLogin(const std::string& login_token) const {
  oauth::Token ret;
  auto [code, e] = sendPostRequest(&ret, "/user/quick_login", {{"login_token", login_token}});
  return {ret, code, e};
}

std::tuple<oauth::Token, int, err::Error> Service::Signup(const std::string& email, const std::string& password,
                                                          const std::string& from) const {
  oauth::Token ret;
  auto [code, e] =
      sendPostRequest(&ret, "/user/signup", {{"email", email}, {"password", password}, {"from", from}});
  return {ret, code, e};
}

std::pair<int, err::Error> Service::SendInvitation(const std::string& access_token, const std::string& email) const {
  return sendPostRequest(nullptr, "/user/send_invitation", {{"access_token", access_token}, {"email", email}});
}

std::pair<int, err::Error> Service::SendActivation(const std::string& email) const {
  return sendPostRequest(nullptr, "/user/send_activation", {{"email", email}});
}

std::pair<int, err::Error> Service::Activate(const std::string& activation_token) const {
  return sendPostRequest(nullptr, "/user/activate", {{"activation_token", activation_token}});
}

std::pair<int, err::Error> Service::ForgetPassword(const std::string& email) const {
  return sendPostRequest(nullptr, "/user/forget_password", {{"email", email}});
}

std::pair<int, err::Error> Service::ResetPassword(const std::string& new_password,
                                                  const std::string& reset_token) const {
  return sendPostRequest(nullptr, "/user/reset_password",
                         {{"new_password", new_password}, {"reset_password_token", reset_token}});
}

std::pair<int, err::Error> Service::ChangePassword(const std::string& access_token, const std::string& password,
                                                   const std::string& new_password) const {
  return sendPostRequest(nullptr, "/user/change_password",
                         {{"access_token", access_token}, {"password", password}, {"new_password", new_password}});
}

std::pair<int, err::Error> Service::Logout(const std::string& access_token, const std::string& refresh_token) const {
  return sendPostRequest(nullptr, "/user/logout", {{"access_token", access_token}, {"refresh_token", refresh_token}});
}

std::pair<int, err::Error> Service::SetUserType(const std::string& access_token, const std::string& user_id,
                                                const std::string& user_type) const {
  return sendPostRequest(nullptr, "/set_user_type",
                         {{"access_token", access_token}, {"user_id", user_id}, {"user_type", user_type}});
}

}  // namespace account
