// A process whose UI dispatcher does not exist yet when a posted entry is
// dispatched, as on a client where a frame arrives before main has created the
// message window. Prints what happened to the handler and to the posted call;
// under the address sanitizer the leak check at exit fails the process if the
// refused call left its message behind.
//
//   refused runs=<handler runs> posted_call_alive=<0|1>
//   after_create runs=<n>
//   accepted runs=<n>
#include <glog/logging.h>

#include <cstdio>
#include <memory>
#include <string>

#include "common/utils-win.h"
#include "input_control.pb.h"
#include "platform/main_thread_dispatcher.h"
#include "signal/message_dispatcher.h"

namespace {

namespace pb = com::velarodn::proto;

struct Owner {
    int runs = 0;
};

// A cursor with its image, so a leaked message is a large, named allocation.
std::string cursorBody() {
    pb::CloudCursorDataRes cursor;
    cursor.set_visible(1);
    cursor.set_width(32);
    cursor.set_height(32);
    cursor.set_cursor_image_data(std::string(32 * 32 * 4, '\x7f'));
    return cursor.SerializeAsString();
}

}  // namespace

int main(int, char** argv) {
    google::InitGoogleLogging(argv[0]);
    FLAGS_logtostderr = true;

    Owner owner;
    // Held by this function and by the registered handler; every posted call
    // carries one more copy, so a count above 2 means a call is still alive.
    auto token = std::make_shared<int>(0);
    auto& registry = vlsignal::MessageDispatcher::instance();
    registry.registerPosted(
        pb::PROTOCOL_CLOUD_CURSOR_RES,
        std::make_unique<vlsignal::MessageUnpackMethodWraper<Owner, pb::CloudCursorDataRes>>(
            &owner, [token](Owner* o, pb::CloudCursorDataRes* msg) {
                (void)token;
                if (msg->width() == 32) ++o->runs;
                return true;
            }));

    const std::string body = cursorBody();
    registry.dispatch(pb::PROTOCOL_CLOUD_CURSOR_RES, body);
    std::printf("refused runs=%d posted_call_alive=%d\n", owner.runs, token.use_count() > 2 ? 1 : 0);

    // A refused call is gone, not parked until the UI thread appears.
    if (!utils::initUiMessageWindow()) return 2;
    vlplatform::MainThreadDispatcher::instance().drain();
    std::printf("after_create runs=%d\n", owner.runs);

    registry.dispatch(pb::PROTOCOL_CLOUD_CURSOR_RES, body);
    vlplatform::MainThreadDispatcher::instance().drain();
    std::printf("accepted runs=%d\n", owner.runs);
    std::fflush(stdout);
    return 0;
}
