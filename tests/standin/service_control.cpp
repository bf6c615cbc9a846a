#include "standin/service_control.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include "cloudgame_client.pb.h"
#include "cmd.pb.h"
#include "input_control.pb.h"

// POSIX leaves this declaration to the program. posix_spawn gets it below, so the media host
// inherits this process's environment.
extern char** environ;

namespace standin {

namespace pb = com::velarodn::proto;
using Ms = std::chrono::milliseconds;

namespace {

// Held for one whole write and flush, because the control reader, the host forwarder and the soak
// thread can print at the same time.
std::mutex g_outputMutex;

// One event line per event: the text may not break it.
std::string oneLine(const std::string& text) {
    // The backslash is escaped too, so the result stays unambiguous: a real line break becomes \n,
    // while a backslash followed by the letter n becomes \\n.
    std::string out;
    for (char ch : text) {
        if (ch == '\n')
            out += "\\n";
        else if (ch == '\r')
            out += "\\r";
        else if (ch == '\\')
            out += "\\\\";
        else
            out += ch;
    }
    return out;
}

// "name=value" for every field the message carries (but its command id),
// scalars only: the host input messages hold nothing secret.
std::string scalarFields(const google::protobuf::Message& message) {
    const google::protobuf::Reflection* reflection = message.GetReflection();
    std::vector<const google::protobuf::FieldDescriptor*> fields;
    // ListFields returns only fields that are set, in field-number order. A name absent from the
    // event line is therefore unset, or at its default if the field does not track presence.
    reflection->ListFields(message, &fields);
    std::string out;
    for (const auto* field : fields) {
        // Repeated fields must be left out before the switch: the singular getters used there
        // abort the program when called on a repeated field.
        if (field->is_repeated() || field->name() == "cmdID") continue;
        std::string value;
        using FD = google::protobuf::FieldDescriptor;
        switch (field->cpp_type()) {
            case FD::CPPTYPE_INT32: value = std::to_string(reflection->GetInt32(message, field)); break;
            case FD::CPPTYPE_INT64: value = std::to_string(reflection->GetInt64(message, field)); break;
            case FD::CPPTYPE_UINT32: value = std::to_string(reflection->GetUInt32(message, field)); break;
            case FD::CPPTYPE_UINT64: value = std::to_string(reflection->GetUInt64(message, field)); break;
            case FD::CPPTYPE_BOOL: value = reflection->GetBool(message, field) ? "1" : "0"; break;
            // The number rather than the name, so a value the enum does not define still prints.
            case FD::CPPTYPE_ENUM: value = std::to_string(reflection->GetEnumValue(message, field)); break;
            // A stream prints six significant digits and no padding: 0.5 gives "0.5" where
            // std::to_string would give "0.500000", and 1234567 gives "1.23457e+06".
            case FD::CPPTYPE_FLOAT: {
                std::ostringstream s;
                s << reflection->GetFloat(message, field);
                value = s.str();
                break;
            }
            case FD::CPPTYPE_DOUBLE: {
                std::ostringstream s;
                s << reflection->GetDouble(message, field);
                value = s.str();
                break;
            }
            // Covers bytes fields as well. The value is not quoted, so one with spaces in it
            // cannot be split from the next field by spaces alone.
            case FD::CPPTYPE_STRING: value = oneLine(reflection->GetString(message, field)); break;
            // Nested messages end here. The continue belongs to the for loop, so nothing is added
            // to the line for them.
            default: continue;
        }
        out += " " + field->name() + "=" + value;
    }
    return out;
}

// Host input, the encoding the client asks for and the game a dequeue names,
// decoded for the tests that check what reached the host and the service.
std::optional<std::string> inputEvent(uint32_t id, const google::protobuf::Message& message) {
    // The id alone decides the casts below and they are unchecked, so it must be the id the
    // message was decoded for.
    switch (id) {
        case pb::PROTOCOL_KEYBOARD_EVENT: {
            const auto& k = static_cast<const pb::KeyEvent&>(message);
            return "KeyEvent key=" + std::to_string(k.usb_keycode()) + " down=" + (k.pressed() ? "1" : "0") +
                   " scan=" + std::to_string(k.scan_code());
        }
        case pb::PROTOCOL_GAMEPAD_EVENT: {
            const auto& g = static_cast<const pb::GamePadEvent&>(message);
            // Each input becomes btn:press:v1:v2, with commas between inputs; a message without
            // inputs ends in a bare "inputs=".
            std::string text = "GamePadEvent id=" + std::to_string(g.pad_id()) + " inputs=";
            for (int i = 0; i < g.inputs_size(); ++i) {
                const auto& in = g.inputs(i);
                if (i) text += ",";
                text += std::to_string(in.btn()) + ":" + std::to_string(in.press()) + ":" + std::to_string(in.v1()) +
                        ":" + std::to_string(in.v2());
            }
            return text;
        }
        case pb::PROTOCOL_MOUSE_EVENT:
        case pb::PROTOCOL_TEXT_EVENT:
        case pb::PROTOCOL_ENCODE_PARAMS:  // the picture size, rate and codec asked of the host
        case pb::PROTOCOL_GAMEPAD_PLUGIN:
        case pb::PROTOCOL_GAMEPAD_UNPLUG_ONE:
        case pb::PROTOCOL_DEQUEUE_GAME_REQ:
            return message.GetDescriptor()->name() + scalarFields(message);
        // No detail line for other ids; frameEvents then reports only its "recv" line.
        default: return std::nullopt;
    }
}

}  // namespace

namespace ServiceOutput {
void line(const std::string& text) {
    // The line break is joined on before the write, so text and break go out under one lock as one
    // piece.
    const std::string whole = text + "\n";
    std::lock_guard<std::mutex> lock(g_outputMutex);
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    // Standard output is fully buffered when it is a pipe; without the flush a test waiting for
    // this line could wait until much later output pushed it out.
    std::fflush(stdout);
}

// The prefix tells events apart from the answers to commands, which start with "ok" or "error".
void event(const std::string& text) { line("host: " + text); }
}  // namespace ServiceOutput

// Returns the lines for one received frame instead of printing them: none for a ping, otherwise a
// "recv" line, followed by a login or input line where there is one to give.
std::vector<std::string> frameEvents(size_t proxy, size_t conn, const SignalPeer::Frame& frame) {
    std::vector<std::string> out;
    if (frame.cmdId == pb::PING) return out;
    // "?" marks a frame without a decoded message. It still gets its "recv" line, but the function
    // must return before the message is dereferenced.
    const std::string name = frame.message ? frame.message->GetDescriptor()->name() : std::string("?");
    out.push_back("recv " + std::to_string(frame.innerCmdId) + " " + name + " proxy=" + std::to_string(proxy) +
                  " conn=" + std::to_string(conn));
    if (!frame.message) return out;
    // The login is recognized by the outer command id, the input events by the inner one.
    if (frame.cmdId == pb::LOGIN_REQ) {
        // The login's token stays out: the uid names the user.
        const auto& login = static_cast<const pb::LoginReq&>(*frame.message);
        out.push_back("login uid=" + std::to_string(login.uid()) + " proxy=" + std::to_string(proxy));
    } else if (auto input = inputEvent(frame.innerCmdId, *frame.message)) {
        out.push_back(*input);
    }
    return out;
}

// ---- RoomHosts

RoomHosts::RoomHosts(std::string program, int port, Settings settings)
    : m_program(std::move(program)), m_port(port), m_settings(settings) {}

// The forwarder has to be joined before the members go: destroying a std::thread that is still
// joinable ends the program.
RoomHosts::~RoomHosts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    stopLocked();
}

// Replaces the host of the previous room, if one runs. The room is remembered so that restart can
// bring its host back later, even after a kill.
void RoomHosts::start(const GameService::Room& room) {
    std::lock_guard<std::mutex> lock(m_mutex);
    stopLocked();
    m_room = room;
    // A new room begins in the configured start codec; from then on "codec" commands change only
    // m_roomCodec, which restart uses again.
    m_roomCodec = m_startCodec;
    startLocked(room);
}

void RoomHosts::setStartCodec(const std::string& codec) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Takes effect with the next start(), not with restart(): a room playing in h264 restarts in
    // h264 even after the start codec was set to h265.
    m_startCodec = codec;
}

void RoomHosts::setPictures(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Stored before the check for a running host, so the choice also reaches later hosts, through
    // --pictures=0 in startLocked.
    m_pictures = on;
    if (m_pid <= 0 || m_commandFd < 0) return;
    const std::string whole = std::string("pictures ") + (on ? "on" : "off") + "\n";
    const ssize_t n = ::send(m_commandFd, whole.data(), whole.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n != static_cast<ssize_t>(whole.size()))
        std::fprintf(stderr, "standin_service: media host pid %d did not take \"pictures %s\"\n",
                     static_cast<int>(m_pid), on ? "on" : "off");
}

// True means the whole line went into the host's socket, not that the host acted on it. What came
// of it arrives later through the forwarder as an event.
bool RoomHosts::command(const std::string& roomId, const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_room || m_room->roomId != roomId) {
        std::fprintf(stderr, "standin_service: room %s does not play here, \"%s\" dropped\n", roomId.c_str(),
                     line.c_str());
        return false;
    }
    // A restarted host starts in the codec the client asked for last, as the
    // client does not ask again when only its media link comes back.
    if (line == "codec h264" || line == "codec h265") m_roomCodec = line.substr(6);
    // Comes after the codec is noted, so a codec asked for while no host runs still applies at the
    // next restart. The substr(6) above drops "codec " and leaves "h264" or "h265".
    if (m_pid <= 0 || m_commandFd < 0) {
        std::fprintf(stderr, "standin_service: no media host runs for \"%s\"\n", line.c_str());
        return false;
    }
    // Never blocks the proxy's reader behind a host that stopped reading,
    // and a host that has gone ends the write, not this program.
    const std::string whole = line + "\n";
    const ssize_t n = ::send(m_commandFd, whole.data(), whole.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // A full socket buffer, a closed peer and a partly taken line all count as not delivered;
    // nothing is sent again.
    if (n != static_cast<ssize_t>(whole.size())) {
        std::fprintf(stderr, "standin_service: media host pid %d did not take \"%s\"\n", static_cast<int>(m_pid),
                     line.c_str());
        return false;
    }
    return true;
}

// Ends the host but keeps the room and its codec, so a later restart can start it again. False
// when no host runs.
bool RoomHosts::kill() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pid <= 0) return false;
    stopLocked();
    return true;
}

bool RoomHosts::restart() {
    std::lock_guard<std::mutex> lock(m_mutex);
    stopLocked();
    // False both when no room has played yet and when the new host could not be started; the old
    // host is gone in either case.
    return m_room && startLocked(*m_room);
}

int RoomHosts::pid() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pid;
}

// The caller holds m_mutex and has called stopLocked first. The pid and command descriptor are
// overwritten here, and assigning to m_forwarder while it is still joinable would end the program.
bool RoomHosts::startLocked(const GameService::Room& room) {
    std::vector<std::string> args = {m_program,
                                     "--port=" + std::to_string(m_port),
                                     "--appid=" + std::to_string(GameService::kChannelAppId),
                                     "--uid=" + std::to_string(room.channelUid),
                                     "--channel=" + room.roomId,
                                     "--token=" + room.token,
                                     // Bars a screen grab can check, at a size whose bars fall
                                     // on even columns.
                                     "--pattern=bars",
                                     "--width=640",
                                     "--height=360",
                                     "--codec=" + m_roomCodec,
                                     "--commands=1"};
    // A negative wait leaves the option out, so the host uses its own setting.
    if (m_settings.keyWaitMs >= 0) args.push_back("--key-wait-ms=" + std::to_string(m_settings.keyWaitMs));
    if (m_settings.verbose) args.push_back("--verbose=1");
    if (!m_pictures) args.push_back("--pictures=0");
    // These pointers lead into the strings of args, so args must stay unchanged from here until
    // posix_spawn has returned.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The host's output comes back here: its join lines become events, its
    // warnings and errors go to standard error (its other lines too with
    // --verbose), so standard output stays this program's.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "standin_service: no pipe for the media host\n");
        return false;
    }
    // The host's standard input carries the game service's commands (this
    // program's own is the control channel). A socket, so a write to a host
    // that has gone fails instead of raising SIGPIPE here; close-on-exec, so
    // a later host does not hold this one's channel open.
    int commands[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, commands) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        std::fprintf(stderr, "standin_service: no command channel for the media host\n");
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A descriptor made by dup2 does not carry close-on-exec. The host therefore keeps just 0, 1
    // and 2 of these channels, while the originals close on exec.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_adddup2(&actions, commands[1], 0);
    // The host ends on SIGTERM: it must not inherit this program's blocked set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    // Returns the error number itself instead of setting errno. The program path is used as given,
    // without a search through PATH.
    const int spawned = posix_spawn(&m_pid, m_program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(commands[1]);
    // The host's ends are already closed on this side. If out[1] stayed open here, the forwarder
    // would never see the end of the pipe and stopLocked would wait in join forever.
    if (spawned != 0) {
        ::close(out[0]);
        ::close(commands[0]);
        std::fprintf(stderr, "standin_service: cannot start %s\n", m_program.c_str());
        // The pid is unspecified after a failed spawn; -1 keeps stopLocked from signalling or
        // waiting for some unrelated number.
        m_pid = -1;
        return false;
    }
    // From here stopLocked closes the command descriptor, while the read end of the pipe belongs
    // to the forwarder, which closes it itself.
    m_commandFd = commands[0];
    const int fd = out[0];
    // Captures copies and not this: stopLocked joins the thread while holding m_mutex, so a
    // forwarder that needed that mutex would deadlock.
    m_forwarder = std::thread([fd, verbose = m_settings.verbose] {
        static const std::string kJoin = "HOST JOIN ";
        static const std::string kReport = "HOST ";
        // What the host did with the game service's commands: events, so a
        // test sees a request reach the host and what came of it.
        static const std::pair<std::string, std::string> kEvents[] = {
            {"HOST COMMAND ", "media-host command "},
            {"HOST START ", "media-host start "},
            {"HOST CODEC ", "media-host codec "},
            {"HOST PICTURES ", "media-host pictures "},
        };
        // One read can end in the middle of a line. "HOST JO" waits here until the next read
        // brings the rest and its line break.
        std::string partial;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // Zero means every write end is closed, which happens when the host and anything that
            // inherited its output have ended.
            if (n <= 0) break;
            partial.append(buf, static_cast<size_t>(n));
            size_t start = 0;
            for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
                const std::string text = partial.substr(start, nl - start);
                bool event = false;
                if (text.compare(0, kJoin.size(), kJoin) == 0) {
                    ServiceOutput::event("join " + text.substr(kJoin.size()));
                    event = true;
                }
                // The first matching prefix wins, through the event flag. "HOST CODEC h265" is
                // printed as "host: media-host codec h265".
                for (const auto& [from, to] : kEvents) {
                    if (!event && text.compare(0, from.size(), from) == 0) {
                        ServiceOutput::event(to + oneLine(text.substr(from.size())));
                        event = true;
                    }
                }
                // The host's other report lines (its port, link events,
                // key frames, the frames sent: about nine a game) are for
                // tests, not a person's terminal, which hears of the host's
                // warnings and errors only: they come with --verbose. A
                // refused request (a codec the host cannot stream) is such an
                // error, so it reaches the terminal as well as the events.
                const bool report = text.compare(0, kReport.size(), kReport) == 0;
                // Looks for " refused: " in report lines only; such a line passes the test below
                // even if it has already been printed as an event.
                const bool refusal = report && text.find(" refused: ") != std::string::npos;
                // Without --verbose, a line that does not start with "HOST " goes to standard
                // error, a "HOST " line without an event is dropped, and a refusal goes through.
                if ((!event && (verbose || !report)) || refusal) std::fprintf(stderr, "%s\n", text.c_str());
            }
            partial.erase(0, start);
        }
        ::close(fd);
    });
    // Once a game: the event says it for the tests, the terminal hears of it
    // with --verbose only.
    if (m_settings.verbose)
        std::fprintf(stderr, "standin_service: room %s plays on media host pid %d\n", room.roomId.c_str(),
                     static_cast<int>(m_pid));
    // The forwarder is already running, so the host's first events may be printed before this one;
    // a test should not rely on their order.
    ServiceOutput::event("media-host started pid=" + std::to_string(m_pid) + " room=" + room.roomId +
                         " codec=" + m_roomCodec);
    return true;
}

// The caller holds m_mutex. The order matters: the process ends first, as only then does the pipe
// close and the join return. With nothing running each part is skipped, so repeated calls do no
// harm. ::kill needs its colons because the member function kill hides the system call.
void RoomHosts::stopLocked() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        // A host that does not end on SIGTERM is killed after a while, so a
        // command never hangs the control channel.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // waitpid gives 0 while the host still runs, and any other result ends the loop. The mutex
        // is held throughout, so other RoomHosts calls can wait up to the ten seconds. After
        // SIGKILL the blocking wait reaps the process.
        while (::waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(Ms(5));
        }
        ServiceOutput::event("media-host ended pid=" + std::to_string(m_pid));
        // Once reaped, the number may be given to another process, so it must not be signalled
        // again.
        m_pid = -1;
    }
    if (m_commandFd >= 0) ::close(m_commandFd);
    m_commandFd = -1;
    // The pipe ends with the host, and the forwarder with it.
    if (m_forwarder.joinable()) m_forwarder.join();
}

// ---- SoakSchedule

SoakSchedule::SoakSchedule(Step step) : m_step(std::move(step)) {}

// The thread uses the mutex, the condition variable and the step function of this object, so it
// has to end before they do.
SoakSchedule::~SoakSchedule() { stop(); }

// A second start replaces the running schedule. The flag is cleared only after stop() has joined
// the old thread; cleared earlier, the old thread could miss it and run on.
void SoakSchedule::start(Ms period, uint64_t seed) {
    stop();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = false;
    }
    m_thread = std::thread([this, period, seed] {
        // Owned by the thread and passed to each step, so the draws depend on the seed alone.
        std::mt19937_64 rng(seed);
        for (uint64_t step = 0;; ++step) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                // Waits before the step, so step 0 runs one period after the start. True means
                // stop was asked for, false that the period passed. A step's own duration comes on
                // top of the period.
                if (m_cv.wait_for(lock, period, [this] { return m_stopping; })) return;
            }
            // Runs without the mutex, so stop() can set its flag during a long step; it then waits
            // for that step to return. A step must not call stop() itself, as the thread would
            // join itself.
            m_step(step, rng);
        }
    });
}

void SoakSchedule::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex, so the change cannot fall between the waiter's check of the flag
        // and its going to sleep, where the notification would be lost.
        m_stopping = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

// ---- ControlChannel

ControlChannel::ControlChannel(ControlTargets targets)
    : m_targets(std::move(targets)), m_soak([this](uint64_t step, std::mt19937_64& rng) { soakStep(step, rng); }) {}

// The reader goes first: a "soak" command still being executed could otherwise start the schedule
// again after it was stopped.
ControlChannel::~ControlChannel() {
    stop();
    m_soak.stop();
}

// The eventfd exists only to wake the reader out of its endless poll. Without it no thread is
// started and the result is false.
bool ControlChannel::start() {
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC);
    if (m_wakeFd < 0) return false;
    m_reader = std::thread([this] { readLoop(); });
    return true;
}

// The descriptor is closed only after the join, since the reader polls it until then. A second
// call finds -1 and no thread to join, and does nothing. The reader thread itself must not call
// this.
void ControlChannel::stop() {
    if (m_wakeFd >= 0) {
        // An eventfd accepts only eight-byte writes, hence the uint64_t.
        const uint64_t one = 1;
        if (::write(m_wakeFd, &one, sizeof one) < 0) std::fprintf(stderr, "standin_service: control wake failed\n");
    }
    if (m_reader.joinable()) m_reader.join();
    if (m_wakeFd >= 0) ::close(m_wakeFd);
    m_wakeFd = -1;
}

void ControlChannel::readLoop() {
    std::string partial;
    char buf[4096];
    for (;;) {
        pollfd fds[2] = {{0, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before standard input, so a stop wins over commands that are waiting to be read.
        if (fds[1].revents & POLLIN) return;
        // A closed pipe may report only POLLHUP. It must still get to the read, whose result of 0
        // ends the loop.
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of input: no more commands, the service runs on until SIGTERM.
        if (n <= 0) return;
        partial.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string text = partial.substr(start, nl - start);
            // Lets input with CRLF line ends work; blank lines are then passed over without an
            // answer.
            if (!text.empty() && text.back() == '\r') text.pop_back();
            if (text.find_first_not_of(" \t") == std::string::npos) continue;
            // Commands run here one after another, so answers keep the order of the commands, and
            // a slow one such as a host restart holds up the next. Events a command raises itself
            // come before its answer.
            ServiceOutput::line(execute(text));
        }
        // Finished lines are removed before the length test, so it measures just the unfinished
        // tail, not a burst of short commands.
        partial.erase(0, start);
        // A line without an end that keeps growing is not a command.
        if (partial.size() > 4096) {
            ServiceOutput::line("error " + oneLine(partial.substr(0, 64)) + "...: line too long");
            partial.clear();
        }
    }
}

// Finds the newest open connection whose first command was a login, which leaves out links that
// opened otherwise. The index must be below the number of proxies; it is not checked here.
std::optional<size_t> ControlChannel::clientLink(size_t index) const {
    SignalPeer& peer = *m_targets.proxies[index];
    // Counts down without wrapping below zero: with three connections it tries 2, 1, 0, and with
    // none the body never runs.
    for (size_t c = peer.connectionCount(); c-- > 0;) {
        if (peer.firstCmdId(c) == pb::LOGIN_REQ && peer.connectionOpen(c)) return c;
    }
    return std::nullopt;
}

// An empty result means success; any other text is the reason, ready for the caller's error line.
// The link can close between the lookup and the kill, so the kill has its own failure text.
std::string ControlChannel::killProxy(size_t index, SignalPeer::KillMode mode) {
    const auto conn = clientLink(index);
    if (!conn) return "no client link on proxy " + std::to_string(index);
    // As a dying proxy: what the client had sent is read first, then the link ends.
    if (!m_targets.proxies[index]->kill(*conn, mode, Ms(20))) return "the link is already gone";
    ServiceOutput::event("proxy killed index=" + std::to_string(index) + " conn=" + std::to_string(*conn) +
                         " mode=" + (mode == SignalPeer::KillMode::Fin ? "fin" : "rst"));
    return {};
}

// Even steps cut a client link, odd steps restart the media host, so step 0 is a cut.
void ControlChannel::soakStep(uint64_t step, std::mt19937_64& rng) {
    // Drawn on every step, so one seed gives one sequence of choices.
    const uint64_t proxyPick = rng();
    const bool rst = (rng() & 1) != 0;
    if (step % 2 == 0) {
        // Only proxies with a client link are candidates, so a proxy without one does not waste
        // the step.
        std::vector<size_t> withLink;
        for (size_t i = 0; i < m_targets.proxies.size(); ++i) {
            if (clientLink(i)) withLink.push_back(i);
        }
        if (withLink.empty()) {
            ServiceOutput::event("soak step=" + std::to_string(step) + " kill-proxy none");
            return;
        }
        // Picks from the candidates, not from all proxies: with links on 0 and 1 a draw of 7 gives
        // 7 % 2 = 1, proxy 1; with a link on 1 alone, any draw gives proxy 1.
        const size_t index = withLink[proxyPick % withLink.size()];
        const std::string why = killProxy(index, rst ? SignalPeer::KillMode::Rst : SignalPeer::KillMode::Fin);
        ServiceOutput::event("soak step=" + std::to_string(step) + " kill-proxy " + std::to_string(index) +
                             (rst ? " rst" : " fin") + (why.empty() ? "" : " failed: " + why));
        return;
    }
    if (!m_targets.hosts) {
        ServiceOutput::event("soak step=" + std::to_string(step) + " media-host none");
        return;
    }
    const bool restarted = m_targets.hosts->restart();
    ServiceOutput::event("soak step=" + std::to_string(step) + " media-host restart" +
                         (restarted ? " pid=" + std::to_string(m_targets.hosts->pid()) : std::string(" failed")));
}

// The first word picks the branch, and each branch checks its words before acting, so a malformed
// command changes nothing. The answer repeats the command, which lets a test match the two.
std::string ControlChannel::execute(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    const std::string shown = oneLine(line);
    const auto fail = [&](const std::string& why) { return "error " + shown + ": " + why; };
    const std::string ok = "ok " + shown;
    // Whole-text numbers only: "12x" is a mistake, not 12.
    const auto number = [](const std::string& text, int64_t* out) {
        // Needed because strtoll turns an empty text into 0 with its end at the terminator, which
        // would pass the check below.
        if (text.empty()) return false;
        char* end = nullptr;
        // strtoll sets errno on overflow but does not clear it on success, so an old value would
        // reject a good number.
        errno = 0;
        const long long v = std::strtoll(text.c_str(), &end, 10);
        if (errno != 0 || *end != '\0') return false;
        *out = v;
        return true;
    };
    if (words.empty()) return "error " + shown + ": empty command";
    const std::string& verb = words[0];
    GameService& games = *m_targets.games;

    if (verb == "queue") {
        int64_t positions = 0, spacing = 0;
        // The ranges are tested on the 64-bit values, before the cast to int could cut anything
        // off.
        if (words.size() != 3 || !number(words[1], &positions) || !number(words[2], &spacing) || positions < 0 ||
            positions > 1000 || spacing < 0 || spacing > 600000)
            return fail("usage: queue <positions 0..1000> <spacingMs>");
        games.setQueuePlan({static_cast<int>(positions), Ms(spacing)});
        return ok;
    }
    if (verb == "fault") {
        if (words.size() == 2 && words[1] == "clear") {
            games.clearFaults();
            return ok;
        }
        static const char* kUsage =
            "usage: fault <innerCmdId> none|never|droplink|delay <ms> [times] | fault clear";
        int64_t id = 0, delay = 0, times = 0;
        // The upper bound makes the later cast to uint32_t exact.
        if (words.size() < 3 || !number(words[1], &id) || id <= 0 || id > UINT32_MAX) return fail(kUsage);
        GameService::IdFault fault;
        // The kind and its delay, then an optional count of requests it meets.
        size_t countAt = 3;
        if (words[2] == "none") {
            fault.fault = GameService::Fault::None;
        } else if (words[2] == "never") {
            fault.fault = GameService::Fault::Never;
        } else if (words[2] == "droplink") {
            fault.fault = GameService::Fault::DropLink;
        } else if (words[2] == "delay" && words.size() >= 4 && number(words[3], &delay) && delay >= 0 &&
                   delay <= 600000) {
            fault.fault = GameService::Fault::Delay;
            fault.delay = Ms(delay);
            countAt = 4;
        } else {
            return fail(kUsage);
        }
        // countAt is where the optional count would stand. "fault 12 never 3" has it at 3 and
        // "fault 12 delay 500 3" at 4; both give three times. Without a count, fault.times keeps
        // its default.
        if (words.size() > countAt + 1) return fail(kUsage);
        if (words.size() == countAt + 1) {
            if (!number(words[countAt], &times) || times < 1 || times > 1000000) return fail(kUsage);
            fault.times = static_cast<int>(times);
        }
        games.setFault(static_cast<uint32_t>(id), fault);
        return ok;
    }
    if (verb == "hold") {
        int64_t uid = 0, gameId = 0;
        if (words.size() != 4 || !number(words[1], &uid) || !number(words[2], &gameId) ||
            (words[3] != "on" && words[3] != "off"))
            return fail("usage: hold <uid> <gameId> on|off");
        games.setHold(uid, static_cast<int32_t>(gameId), words[3] == "on");
        return ok;
    }
    if (verb == "push") {
        // The command names no user: every push goes to the one demo user from the control
        // targets.
        const int64_t uid = m_targets.demoUid;
        if (words.size() == 2 && words[1] == "occupied")
            return games.pushRoomOccupied(uid) ? ok : fail("the user has no room or no connection");
        if (words.size() == 2 && words[1] == "stopped")
            return games.pushStopped(uid) ? ok : fail("the user has no room or no connection");
        // Filled while the conditions below are tested. A word that is no number makes its
        // condition false, and the command falls through to the usage text.
        int64_t a = 0, b = 0, c = 0;
        if (words.size() == 3 && words[1] == "exception" && number(words[2], &a))
            return games.pushException(uid, static_cast<int32_t>(a)) ? ok : fail("the user has no room or no connection");
        SignalPeer* peer = nullptr;
        size_t conn = 0;
        if (words.size() == 5 && words[1] == "rumble" && number(words[2], &a) && number(words[3], &b) &&
            number(words[4], &c)) {
            // userLink fills peer and conn, which are used only when it returns true.
            if (!games.userLink(uid, &peer, &conn)) return fail("the user has no connection");
            return peer->pushRumble(conn, static_cast<int32_t>(a), static_cast<int32_t>(b), static_cast<int32_t>(c))
                       ? ok
                       : fail("the write failed");
        }
        if (words.size() == 3 && words[1] == "cursor" && (words[2] == "hidden" || words[2] == "visible")) {
            if (!games.userLink(uid, &peer, &conn)) return fail("the user has no connection");
            pb::CloudCursorDataRes cursor;
            cursor.set_cmdid(pb::PROTOCOL_CLOUD_CURSOR_RES);
            cursor.set_visible(words[2] == "visible" ? 1 : 0);
            // Shown: the system arrow (IDC_ARROW), no image of its own.
            if (words[2] == "visible") cursor.set_system_int_resource(32512);
            return peer->pushCursor(conn, cursor) ? ok : fail("the write failed");
        }
        return fail(
            "usage: push occupied|stopped|exception <type> | push rumble <padId> <left> <right> | "
            "push cursor hidden|visible");
    }
    if (verb == "kill-proxy") {
        int64_t index = 0;
        // Must hold before killProxy is called, because clientLink indexes the proxies without a
        // check of its own.
        if (words.size() != 3 || !number(words[1], &index) || index < 0 ||
            index >= static_cast<int64_t>(m_targets.proxies.size()) || (words[2] != "fin" && words[2] != "rst"))
            return fail("usage: kill-proxy <0|1> fin|rst");
        const std::string why = killProxy(static_cast<size_t>(index),
                                          words[2] == "fin" ? SignalPeer::KillMode::Fin : SignalPeer::KillMode::Rst);
        return why.empty() ? ok : fail(why);
    }
    if (verb == "media-host") {
        const bool startCodec =
            words.size() == 3 && words[1] == "start-codec" && (words[2] == "h264" || words[2] == "h265");
        const bool pictures = words.size() == 3 && words[1] == "pictures" && (words[2] == "on" || words[2] == "off");
        // The form is checked before the host is looked for, so a misspelled command gets the
        // usage text even in a service without a media host.
        if (!startCodec && !pictures && (words.size() != 2 || (words[1] != "kill" && words[1] != "restart")))
            return fail(
                "usage: media-host kill|restart | media-host start-codec h264|h265 | media-host pictures on|off");
        if (!m_targets.hosts) return fail("the service runs without a media host");
        if (startCodec) {
            m_targets.hosts->setStartCodec(words[2]);
            return ok;
        }
        // Answers ok even when no host runs, as the setting is kept for the next one.
        if (pictures) {
            m_targets.hosts->setPictures(words[2] == "on");
            return ok;
        }
        if (words[1] == "kill") return m_targets.hosts->kill() ? ok : fail("no media host runs");
        return m_targets.hosts->restart() ? ok : fail("no room has played yet, or the host did not start");
    }
    if (verb == "soak") {
        if (words.size() == 2 && words[1] == "stop") {
            // Returns only after a step in progress has finished, so no soak event follows "soak
            // stopped".
            m_soak.stop();
            ServiceOutput::event("soak stopped");
            return ok;
        }
        int64_t period = 0, seed = 0;
        if (words.size() < 2 || words.size() > 3 || !number(words[1], &period) || period < 10 || period > 3600000 ||
            (words.size() == 3 && (!number(words[2], &seed) || seed < 0)))
            return fail("usage: soak <periodMs 10..3600000> [seed] | soak stop");
        uint64_t useSeed = static_cast<uint64_t>(seed);
        if (words.size() == 2) {
            std::random_device rd;
            // Two 32-bit draws make 64 bits, and the mask clears the top one. The printed seed
            // then fits a signed 64-bit number, so it can be typed back in: number() refuses
            // overflow, and the check above refuses negatives.
            useSeed = ((uint64_t(rd()) << 32) | rd()) & 0x7fffffffffffffffULL;
        }
        // The seed goes out first, so a failing run can be repeated with it.
        ServiceOutput::event("soak seed=" + std::to_string(useSeed) + " period=" + std::to_string(period));
        m_soak.start(Ms(period), useSeed);
        return ok;
    }
    return fail("unknown command");
}

// Binds a loopback socket to port 0, reads back the port the kernel chose and closes the socket.
// The port is not reserved after that, so it should be used soon. 0 means failure.
int freeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    // The zeroed address leaves sin_port at 0, which asks the kernel for a free port; getsockname
    // then replaces it with the real one, in network byte order.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

}  // namespace standin
