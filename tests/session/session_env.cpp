/*
 * Registers the program's one SessionEnvironment with GoogleTest during static initialization, for
 * env() to return.
 */
#include "session/session_fixture.h"

namespace sessiontest {

namespace {
SessionEnvironment* const g_env =
    static_cast<SessionEnvironment*>(::testing::AddGlobalTestEnvironment(new SessionEnvironment()));
}

SessionEnvironment& env() { return *g_env; }

}  // namespace sessiontest
