// The answer handling shared by the two sign-in requests ("auth/login" with an
// SMS code, "auth/login_password" with a password).
//
// Every answer ends with the outcome in the data store's login data and one
// sigPostAuthLoginFinished on `requestData`. Stored code 0 means signed in; a
// non-zero code with a message means the login page shows the message; with
// an empty message the user has already been told by a toast.
//
// On success, in this order: login data stored, phone remembered for the uid,
// current user set, request token set, LoginEvent published, signal emitted;
// the token file of the uid was written just before. An account that another
// client process uses is refused ("该账号已在另一窗口登录，请使用其他账号") and
// nothing is stored for it.
//
// Threads: UI thread only (the request object brings every answer there).
// Sign-in answer bodies carry the token and are never logged.
#pragma once

#include <QString>

#include <string>

class RequestData;

namespace signin {

inline constexpr const char* kLoginFailedText = "登录失败";
inline constexpr const char* kAccountInUseToast = "该账号已在另一窗口登录，请使用其他账号";
inline constexpr const char* kSaveFailedToast = "登录状态保存失败，请重试";
inline constexpr int kToastMs = 2000;

// `phone` is the number the user typed on the login page.
void handleSignInAnswer(RequestData* requestData, const QString& phone, int status, const std::string& body);

}  // namespace signin
