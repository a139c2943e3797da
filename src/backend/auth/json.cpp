// The "json" method: username and password in the body, optionally behind reCAPTCHA.
#include <curl/curl.h>

#include <boost/url/encode.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <mutex>
#include <string>

#include "backend/auth/auther.h"
#include "backend/jsoncodec/jsoncodec.h"

namespace dirvane::auth {
namespace {

// Appended directly to Host, which is therefore expected without a slash at its end.
constexpr std::string_view kVerifyPath = "/recaptcha/api/siteverify";
// A verification service that hangs would hold the login request forever.
constexpr long kVerifyTimeoutSeconds = 30;

// The encoding of an HTML form: unreserved characters stay, a space becomes "+", the rest
// is percent-encoded.
std::string FormEscape(std::string_view s) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return boost::urls::encode(boost::urls::string_view(s.data(), s.size()),
                             boost::urls::unreserved_chars, opts);
}

// Global setup must be done before the first handle is made, and logins can arrive on several
// threads at once; call_once makes the others wait until it is finished.
void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An answer may arrive in several pieces, so each is appended. Returning any other count than the
// one received makes libcurl abort the transfer.
std::size_t Collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Frees the handle on each of the early returns in Ok. It must not be copied, as both copies would
// clean up the same handle.
struct EasyHandle {
  EasyHandle() : handle(curl_easy_init()) {}
  ~EasyHandle() {
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
  CURL* handle;
};

}  // namespace

// False means the service was reached and did not confirm the response; an error means the
// question could not be settled, for instance after a timeout or an unreadable answer.
errors::Result<bool> ReCaptcha::Ok(std::string_view response) const {
  InitCurl();
  EasyHandle easy;
  if (easy.handle == nullptr) return errors::Error::Message("recaptcha: curl_easy_init failed");
  CURL* c = easy.handle;

  // Fields in the order of their names.
  const std::string body = "response=" + FormEscape(response) + "&secret=" + FormEscape(Secret);
  const std::string url = Host + std::string(kVerifyPath);
  std::string answer;
  char message[CURL_ERROR_SIZE] = {};

  curl_slist* headers =
      curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps this pointer without copying the data, so body has to live until the transfer is
  // over. The length is passed separately on the next line.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kVerifyTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // handlers run on many threads
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  CURLcode rc = curl_easy_perform(c);
  // The list is in use during the transfer, so it is freed after it, yet ahead of the returns
  // below.
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    // The buffer can stay empty on failure; the general text for the code is used then.
    std::string text = message[0] != '\0' ? message : curl_easy_strerror(rc);
    return errors::Error::Message("Post \"" + url + "\": " + text);
  }

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Redirects are not followed by default, so a 302 also ends here as a refusal, and its body is
  // not parsed.
  if (status != 200) return false;

  DV_ASSIGN_OR_RETURN(boost::json::value parsed, jsoncodec::Parse(answer));
  if (!parsed.is_object()) return errors::Error::Message("recaptcha: answer is not a JSON object");
  // Stays false if the answer has no "success" key.
  bool success = false;
  DV_RETURN_IF_ERROR(jsoncodec::DecodeObject(parsed, "recaptcha answer",
                                             {{"success", jsoncodec::Into(&success)}}));
  return success;
}

errors::Result<users::User> JSONAuth::Auth(const Request& request, users::Store& users,
                                           const settings::Settings&,
                                           const settings::Server& server) {
  errors::Result<std::string> body = request.body();
  if (!body.ok()) return ErrPermission;
  jsonCred cred;
  if (!jsoncodec::DecodeText(*body, &cred).ok()) return ErrPermission;

  // Without a secret the check is skipped even if ReCaptcha is set. It runs ahead of the user
  // lookup, so a refused response costs no password check. A failed verification call is passed on
  // as its own error, not as ErrPermission.
  if (ReCaptcha && !ReCaptcha->Secret.empty()) {
    DV_ASSIGN_OR_RETURN(bool ok, ReCaptcha->Ok(cred.ReCaptcha));
    if (!ok) return ErrPermission;
  }

  // An unknown name and a wrong password are refused alike.
  errors::Result<users::User> user = users.Get(server.Root, cred.Username);
  if (!user.ok()) {
    users::SpendPwdCheck(cred.Password);
    return ErrPermission;
  }
  if (!users::CheckPwd(cred.Password, user->Password)) return ErrPermission;
  return user;
}

}  // namespace dirvane::auth
