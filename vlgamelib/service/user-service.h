// The user signed in to this process, and sign-out: locally (token files,
// account list, instance lock, login data) and towards the service
// ("auth/logout").
//
// Threads: sign-out runs on the UI thread, where LoginOutEvent is published.
// The current uid is atomic: signalling and HTTP threads read it.
#pragma once

#include <atomic>
#include <cstdint>

class UserService {
public:
    static UserService& instance();

    UserService(const UserService&) = delete;
    UserService& operator=(const UserService&) = delete;

    void set_current_uid(int64_t uid);
    // 0 when nobody is signed in to this process.
    int64_t current_uid() const { return m_currentUid.load(); }

    // Ends the session here: deletes the token files, forgets the account,
    // releases its lock, resets the login data and the request token, and
    // publishes LoginOutEvent with `code` (also when nobody was signed in).
    void logoutLocally(int32_t code);

    // Sign-out asked for by the user: logoutLocally(0), then tells the service
    // with the old token. Always true.
    bool logout();

private:
    UserService() = default;

    std::atomic<int64_t> m_currentUid{0};
};
