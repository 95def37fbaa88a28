/*
 * Runs a real AdminServer on a Unix socket in a temporary directory and talks to it as clients
 * would. The fixture supplies a small command table, default options and a log that the server's
 * callback fills; a test adjusts these, calls start(), connects, and reads answers through Reader.
 * The tests cover answers, size and time limits, the connection limit, the check of the peer's
 * uid, and what happens to the socket file at start and stop. Log and counters are shared with the
 * server's own thread, so they are guarded or atomic. Waits on the server have deadlines, so a
 * hang shows up as a failure.
 */
#include "admin/AdminServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/Socket.h"
#include "platform/Mutex.h"
#include "support/Waiting.h"

namespace {

using namespace hubrik::admin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using hubrik::net::Socket;
using nlohmann::json;

constexpr auto kPatience = 5s;  // the longest any answer or close may take here
/// Many times what a Unix socket buffers, so such an answer is written over many poll rounds.
constexpr std::size_t kBigAnswerBytes = 4 * 1024 * 1024;

sockaddr_un addressOf(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; the address was zeroed above, so the path
    // stays terminated. A longer path would be cut here without notice, which is why the long-path
    // test hands its path to AdminServer and never connects.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

Socket connectTo(const std::filesystem::path& path) {
    Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = addressOf(path);
    // Succeeds as soon as the connection is queued on the listening socket, before the server
    // accepts it. On failure the socket is handed back closed, for the caller to check with
    // isOpen().
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        socket.close();
    }
    return socket;
}

void sendText(const Socket& socket, std::string_view text) {
    // A fatal failure in a helper ends only the helper: the test is marked as failed but carries
    // on with its next statement.
    ASSERT_FALSE(hubrik::net::sendAll(socket.fd(), text, 2s));
}

// What a client reads: the next line, or none when the stream ended (or nothing came in time).
class Reader {
public:
    // Keeps a reference, so the socket must outlive the reader and must not be a temporary.
    explicit Reader(const Socket& socket) : socket_(socket) {}

    // Serves lines from the buffer before it touches the socket, because one recv may bring
    // several answers. The deadline is set once, so a stream that trickles in cannot stretch the
    // wait.
    std::optional<std::string> line(std::chrono::milliseconds patience = kPatience) {
        const auto deadline = Clock::now() + patience;
        for (;;) {
            if (const auto feed = buffer_.find('\n'); feed != std::string::npos) {
                std::string line = buffer_.substr(0, feed);
                // Removes the line together with its feed: from "a\nb\n" the caller gets "a" and
                // "b\n" stays for the next call.
                buffer_.erase(0, feed + 1);
                return line;
            }
            // Tested only after the buffer, so complete lines received before the end are still
            // handed out. A last piece without a line feed is never returned as a line; it stays
            // in the buffer, where toEnd() counts it.
            if (ended_ || !waitReadable(deadline)) {
                return std::nullopt;
            }
            char chunk[65536];
            const ssize_t got = ::recv(socket_.fd(), chunk, sizeof chunk, 0);
            // An error such as a connection reset is treated like an orderly end, since in both
            // cases nothing more will come.
            if (got <= 0) {
                ended_ = true;
            } else {
                buffer_.append(chunk, static_cast<std::size_t>(got));
            }
        }
    }
    // Gives a null json when no line came, so a test that looks for a field in it fails. Text that
    // is not JSON makes parse throw, which fails the test as well.
    json answer(std::chrono::milliseconds patience = kPatience) {
        const auto text = line(patience);
        return text ? json::parse(*text) : json();
    }
    /// Reads and counts everything up to the end of the stream; false if it did not end in time.
    bool toEnd(std::size_t& bytes, std::chrono::milliseconds patience = kPatience) {
        const auto deadline = Clock::now() + patience;
        // Starts from what line() received but did not hand out. A result of 0 therefore means
        // that nothing at all followed the last line taken.
        bytes = buffer_.size();
        while (!ended_) {
            if (!waitReadable(deadline)) {
                return false;
            }
            char chunk[65536];
            const ssize_t got = ::recv(socket_.fd(), chunk, sizeof chunk, 0);
            if (got <= 0) {
                ended_ = true;
            } else {
                bytes += static_cast<std::size_t>(got);
            }
        }
        return true;
    }

private:
    bool waitReadable(Clock::time_point deadline) const {
        // Rounds up, so that 0.4 ms left becomes a poll of 1 ms and not a busy loop of zero-length
        // polls.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd wanted{socket_.fd(), POLLIN, 0};
        // A deadline already past must become 0, because a negative timeout makes poll wait
        // forever. The end of the stream also counts as readable; the recv that follows then tells
        // it from data.
        return ::poll(&wanted, 1, static_cast<int>(std::max<long long>(left.count(), 0))) > 0;
    }

    const Socket& socket_;
    std::string buffer_;
    bool ended_ = false;
};

// Looks once without waiting. A closed connection would be readable too, so true means both that
// no answer has come and that the server has not hung up.
bool nothingYet(const Socket& socket) {
    pollfd wanted{socket.fd(), POLLIN, 0};
    return ::poll(&wanted, 1, 0) == 0;
}

class AdminServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "admin-XXXXXX").string();
        // Replaces the X's inside the string itself, so directory_ can only be set afterwards. A
        // failure here keeps the test body from running.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
        path_ = directory_ / "admin.sock";

        // Sends back what the handler was given, so one answer shows the arguments, the switch,
        // the option and the uid the server found for the peer. The reason field appears only when
        // the option was given.
        commands_["echo"] = Command{
            0, 8, {"reason"}, {"force"}, "echo [WORD...]", [](const Request& r) {
                json fields = {{"uid", r.uid}, {"args", r.args}, {"force", r.hasSwitch("force")}};
                if (auto reason = r.option("reason")) {
                    fields["reason"] = *reason;
                }
                return Answer::success(fields);
            }};
        commands_["big"] =
            Command{0, 0, {}, {}, "big", [](const Request&) {
                        return Answer::success({{"blob", std::string(kBigAnswerBytes, 'x')}});
                    }};
        // Throws where a handler should return; the server has to turn this into an "internal"
        // answer carrying the exception's text and go on serving.
        commands_["boom"] = Command{
            0,  0,      {},
            {}, "boom", [](const Request&) -> Answer {
            throw std::runtime_error("disk on fire"); }};
        commands_["missing"] =
            Command{1, 1, {}, {}, "missing ID", [](const Request& r) {
                        return Answer::failure(ErrorCode::notFound, "no client " + r.args[0]);
                    }};
    }
    void TearDown() override {
        // Must come first. Members are destroyed in reverse order, so log_ and logMutex_ would go
        // before server_, while the server's log callback still refers to them.
        server_.reset();
        std::filesystem::remove_all(directory_);
    }

    AdminServer::Options options() {
        AdminServer::Options options;
        options.path = path_;
        // Called from the server's side while the test thread reads the log, hence the lock. It
        // captures the fixture, so a server built from these options must not outlive it.
        options.log = [this](const std::string& line) {
            const hubrik::platform::MutexLock lock(logMutex_);
            log_.push_back(line);
        };
        return options;
    }
    // Tests that replace a handler in commands_ do so before calling this, as the table is passed
    // on here.
    AdminServer& start(AdminServer::Options options) {
        server_ = std::make_unique<AdminServer>(std::move(options), commands_);
        server_->start();
        return *server_;
    }
    // Waits because a line may be logged only after the client has seen the effect. The whole log
    // is searched each time, so a line written before the call counts too.
    bool logged(std::string_view part, std::chrono::milliseconds patience = kPatience) {
        return hubrik::support::waitUntil(
            [&] {
                const hubrik::platform::MutexLock lock(logMutex_);
                return std::any_of(log_.begin(), log_.end(), [part](const std::string& line) {
                    return line.find(part) != std::string::npos;
                });
            },
            patience);
    }

    std::filesystem::path directory_;
    std::filesystem::path path_;
    CommandTable commands_;
    std::unique_ptr<AdminServer> server_;
    hubrik::platform::Mutex logMutex_;
    std::vector<std::string> log_ GUARDED_BY(logMutex_);
};

TEST_F(AdminServerTest, AnswersEachRequestOnOneConnectionAndSurvivesBadOnes) {
    start(options());
    const Socket client = connectTo(path_);
    ASSERT_TRUE(client.isOpen());
    Reader reader{client};
    struct Case {
        std::string request;
        std::string answer;
    };
    const std::string uid = std::to_string(::geteuid());
    // Answers are compared as exact text, which works because the JSON library keeps object keys
    // sorted. The last request needs its length of 7 spelled out, or the string would stop at the
    // zero byte; that byte comes after the five of "echo ", so the message counts from one and
    // says byte 6.
    const std::vector<Case> cases = {
        {"echo a \"b c\" --reason \"why \\\"not\\\"\" --force\n",
         R"({"args":["a","b c"],"force":true,"ok":true,"reason":"why \"not\"","uid":)" + uid + "}"},
        {"echo\r\n", R"({"args":[],"force":false,"ok":true,"uid":)" + uid + "}"},
        {"nonesuch\n",
         R"({"error":"usage","message":"unknown command 'nonesuch'; commands: big, boom, echo, missing","ok":false})"},
        {"echo --bogus\n",
         R"({"error":"usage","message":"unknown option '--bogus'; usage: echo [WORD...]","ok":false})"},
        {"echo \"open\n",
         R"({"error":"invalid","message":"a double quote is not closed","ok":false})"},
        {"missing 7\n", R"({"error":"not_found","message":"no client 7","ok":false})"},
        {"boom\n", R"({"error":"internal","message":"disk on fire","ok":false})"},
        {"\n", R"({"error":"usage","message":"empty request","ok":false})"},
        {std::string("echo \0\n", 7),
         R"({"error":"invalid","message":"control character 0x00 at byte 6","ok":false})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        sendText(client, c.request);
        // No line at all compares unequal to any expected text, so a connection dropped by an
        // earlier bad request fails here.
        EXPECT_EQ(reader.line(), c.answer);
    }
    // Requests sent together are answered in order, one line each; a last one without its
    // line feed is answered when the client stops sending, and then the server closes.
    sendText(client, "echo 1\necho 2\necho 3");
    // Closes only the sending direction; the client can still read the three answers.
    ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
    for (const std::string n : {"1", "2", "3"}) {
        EXPECT_EQ(reader.answer()["args"], json::array({n}));
    }
    std::size_t rest = 0;
    EXPECT_TRUE(reader.toEnd(rest));
    // The end of sending must not be taken for one more, empty request, which would have left an
    // extra line here.
    EXPECT_EQ(rest, 0U);
    EXPECT_TRUE(logged("uid " + uid + ": echo \\x00"));  // requests are logged, escaped
}

TEST_F(AdminServerTest, ARequestOverTheBoundIsRefusedAndTheConnectionClosed) {
    auto settings = options();
    settings.maxRequestBytes = 64;
    start(settings);
    struct Case {
        std::string sent;
        bool answered;  // false: "invalid" then closed
    };
    // Five bytes of "echo " and 59 letters make exactly 64, the longest request allowed. The
    // unfinished row sends 66 bytes, more than 64 and a CR, so no later line feed could make it
    // fit.
    const std::string at64 = "echo " + std::string(59, 'a');
    const std::vector<Case> cases = {
        {at64 + "\n", true},
        {at64 + "\r\n", true},  // the CR is not counted
        {at64 + "a\n", false},
        {at64 + "aa", false},  // no line feed yet, but already too long
        {std::string(100000, 'a'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent.size());
        const Socket client = connectTo(path_);
        Reader reader{client};
        (void)hubrik::net::sendAll(client.fd(), c.sent, 2s);  // may fail once closed
        const json answer = reader.answer();
        if (c.answered) {
            EXPECT_EQ(answer["ok"], true);
            // The longest accepted request must arrive whole, not cut at the bound.
            EXPECT_EQ(answer["args"][0].get<std::string>().size(), 59U);
        } else {
            EXPECT_EQ(answer["error"], "invalid");
            EXPECT_EQ(answer["message"], "request longer than 64 bytes");
            std::size_t rest = 0;
            EXPECT_TRUE(reader.toEnd(rest));
        }
    }
}

TEST_F(AdminServerTest, ASilentClientIsCutInTimeWhileAnotherIsServed) {
    auto settings = options();
    // Short enough to wait for, yet more than three times the 300 ms pace of the busy client
    // below.
    settings.requestTimeout = 1s;
    start(settings);
    const auto connected = Clock::now();
    const Socket silent = connectTo(path_);
    ASSERT_TRUE(silent.isOpen());
    // A client that sent half a request is as silent as one that sent nothing.
    const Socket halfway = connectTo(path_);
    sendText(halfway, "ech");

    const Socket busy = connectTo(path_);
    Reader busyReader{busy};
    sendText(busy, "echo\n");
    EXPECT_EQ(busyReader.answer()["ok"], true);
    // The busy client was answered first, so the silent one must be neither refused nor cut this
    // early.
    EXPECT_TRUE(nothingYet(silent));

    // A client that asks now and then, never idle as long as the timeout, is served
    // throughout: its time runs from its last answer, not from its connecting.
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(300ms);  // the pace of this client, not a wait for the server
        sendText(busy, "echo\n");
        EXPECT_EQ(busyReader.answer()["ok"], true);
    }
    // Both get a timeout answer before the close; the three bytes "ech" bought no extra time.
    for (const Socket* cut : {&silent, &halfway}) {
        Reader reader{*cut};
        const json answer = reader.answer();
        EXPECT_EQ(answer["error"], "timeout");
        EXPECT_EQ(answer["message"], "no request within 1000 ms");
        std::size_t rest = 0;
        EXPECT_TRUE(reader.toEnd(rest));
    }
    EXPECT_GE(Clock::now() - connected, 1s);
    EXPECT_TRUE(logged("sent no request in time"));
}

TEST_F(AdminServerTest, AClientThatDoesNotReadItsAnswerIsDropped) {
    auto settings = options();
    settings.answerTimeout = 300ms;
    start(settings);
    // Must not be read from until the server has given up: draining it would let the answer
    // through.
    const Socket stuck = connectTo(path_);
    sendText(stuck, "big\n");
    // Meanwhile another is served: the stuck answer holds nobody.
    const Socket other = connectTo(path_);
    Reader otherReader{other};
    sendText(other, "echo\n");
    EXPECT_EQ(otherReader.answer()["ok"], true);

    // Waits for the server's own word that it dropped the client, and only then reads.
    ASSERT_TRUE(logged("did not take its answer in time"));
    Reader reader{stuck};
    std::size_t received = 0;
    // What the kernel had already taken can still be read after the server closed, so the count
    // need not be zero. It must stay below the size of the blob, which shows that the answer was
    // cut off.
    ASSERT_TRUE(reader.toEnd(received));
    EXPECT_LT(received, kBigAnswerBytes);

    // The same answer reaches a client that reads, and the connection goes on.
    sendText(other, "big\n");
    // Takes at least 64 reads of 64 KiB to collect, all within the one deadline of line().
    EXPECT_EQ(otherReader.answer()["blob"].get<std::string>().size(), kBigAnswerBytes);
    sendText(other, "echo\n");
    EXPECT_EQ(otherReader.answer()["ok"], true);
}

TEST_F(AdminServerTest, ConnectionsOverTheLimitAreRefused) {
    auto settings = options();
    settings.maxConnections = 2;
    start(settings);
    const Socket first = connectTo(path_);
    // Not const, unlike the others, because it is closed below to free a place.
    Socket second = connectTo(path_);
    Reader firstReader{first};
    sendText(first, "echo\n");
    ASSERT_EQ(firstReader.answer()["ok"], true);  // both are in by now: accepted in order

    {
        const Socket third = connectTo(path_);
        Reader reader{third};
        // Refused on connecting: this client has not sent a byte.
        EXPECT_EQ(reader.answer()["error"], "refused");
        std::size_t rest = 0;
        EXPECT_TRUE(reader.toEnd(rest));
    }
    second.close();
    // Once the server has seen the close, there is room again.
    const auto deadline = Clock::now() + kPatience;
    bool served = false;
    // The server notices the close in its own time, so early tries may still be refused. Such an
    // answer has "ok" false and leads to a new connection until the deadline.
    while (!served && Clock::now() < deadline) {
        const Socket again = connectTo(path_);
        Reader reader{again};
        sendText(again, "echo\n");
        served = reader.answer()["ok"] == true;
    }
    EXPECT_TRUE(served);
}

TEST_F(AdminServerTest, APeerWhoseUidIsNotAllowedIsRefusedBeforeAnyCommand) {
    std::atomic<int> runs{0};
    // Counts on the server's side while the test reads the count, hence the atomic. The handler is
    // replaced before start().
    commands_["echo"].run = [&runs](const Request&) {
        ++runs;
        return Answer::success();
    };
    auto settings = options();
    // Turns away even the user who runs the server, so the refusal can be tested without a second
    // account.
    settings.allowed = [](uid_t) { return false; };
    start(settings);
    const Socket client = connectTo(path_);
    Reader reader{client};
    sendText(client, "echo\n");
    const json answer = reader.answer();
    EXPECT_EQ(answer["error"], "refused");
    EXPECT_EQ(answer["message"],
              "uid " + std::to_string(::geteuid()) + " may not use the admin socket");
    std::size_t rest = 0;
    EXPECT_TRUE(reader.toEnd(rest));
    // Read after the stream has ended, when the server has finished with this client.
    EXPECT_EQ(runs.load(), 0);
}

TEST_F(AdminServerTest, AnotherUserIsRefusedByDefaultAndTheSocketIsGroupOnly) {
    // The child below has to change its uid, which an ordinary user may not do.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another user";
    }
    std::atomic<int> runs{0};
    commands_["echo"].run = [&runs](const Request&) {
        ++runs;
        return Answer::success();
    };
    start(options());
    struct stat status {};
    ASSERT_EQ(::stat(path_.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // Owner and group may connect, others may not; the file belongs to the server's effective user
    // and group.
    EXPECT_EQ(status.st_mode & 0777, 0660U);
    EXPECT_EQ(status.st_uid, ::geteuid());
    EXPECT_EQ(status.st_gid, ::getegid());
    // Let "nobody" reach the socket, as a member of the server's group would: the uid check
    // is what must stop it.
    ASSERT_EQ(::chmod(directory_.c_str(), 0711), 0);
    // Connecting needs write permission on the socket file and search permission on its directory.
    // mkdtemp made that directory for its owner only, so both modes are opened up.
    ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);

    // Prepared before the fork, so that the child need not build a path or allocate.
    const sockaddr_un address = addressOf(path_);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Plain system calls only: this process was forked from a threaded one.
        ::alarm(10);
        // Each step that can fail has its own exit code: 2 for setuid, 3 for connect, 4 for read
        // and 5 for a wrong answer.
        if (::setuid(65534) != 0) {
            ::_exit(2);
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::_exit(3);
        }
        // The server may refuse and close before this goes out: no SIGPIPE for that.
        (void)!::send(fd, "echo\n", 5, MSG_NOSIGNAL);
        char answer[512] = {};
        std::size_t have = 0;
        // Starts with 1 only to enter the loop. One byte of the zeroed array is never filled, so
        // strcmp below finds a terminated string.
        for (ssize_t got = 1; got > 0 && have < sizeof answer - 1;
             have += static_cast<std::size_t>(got)) {
            got = ::read(fd, answer + have, sizeof answer - 1 - have);
            if (got < 0) {
                ::_exit(4);
            }
            if (got == 0) {
                break;  // closed by the server
            }
        }
        const char* expected =
            R"({"error":"refused","message":"uid 65534 may not use the admin socket","ok":false})"
            "\n";
        ::_exit(std::strcmp(answer, expected) == 0 ? 0 : 5);
    }
    int childStatus = 0;
    ASSERT_EQ(::waitpid(child, &childStatus, 0), child);
    // A child that hung is killed by its alarm and so did not exit; the raw status is printed for
    // that case.
    ASSERT_TRUE(WIFEXITED(childStatus)) << childStatus;
    EXPECT_EQ(WEXITSTATUS(childStatus), 0);
    EXPECT_EQ(runs.load(), 0);
    EXPECT_TRUE(logged("uid 65534 refused"));
}

TEST_F(AdminServerTest, AStaleSocketFileIsReplacedAndRemovedAtStop) {
    {
        // What a killed server leaves: a socket file nobody listens on.
        const Socket dead(::socket(AF_UNIX, SOCK_STREAM, 0));
        const sockaddr_un address = addressOf(path_);
        // bind creates the file, and closing the socket does not remove it. As listen was never
        // called, a connection to it is refused.
        ASSERT_EQ(::bind(dead.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
                  0);
    }
    // Checks the setup: without the leftover file this would be an ordinary start.
    ASSERT_TRUE(std::filesystem::is_socket(path_));
    AdminServer& server = start(options());
    {
        const Socket client = connectTo(path_);
        Reader reader{client};
        sendText(client, "echo\n");
        EXPECT_EQ(reader.answer()["ok"], true);
    }
    // stop() ends a silent connection too, at once.
    const Socket silent = connectTo(path_);
    ASSERT_TRUE(silent.isOpen());
    const auto stopping = Clock::now();
    server.stop();
    EXPECT_LT(Clock::now() - stopping, 2s);
    // A stop in good order takes its socket file away, so the next start finds nothing stale.
    EXPECT_FALSE(std::filesystem::exists(path_));
    std::size_t rest = 0;
    Reader reader{silent};
    EXPECT_TRUE(reader.toEnd(rest));
    server.stop();  // again: nothing happens
}

TEST_F(AdminServerTest, ALiveSocketMakesStartFailAndKeepsServing) {
    start(options());
    // Has the same path as the running server; only start() tries to claim it.
    AdminServer second(options(), commands_);
    try {
        second.start();
        ADD_FAILURE() << "started on a live socket";
    } catch (const AdminSocketError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "admin socket " + path_.string() + ": another server is listening on it");
    }
    // Stopping a server whose start failed must not remove the file, which belongs to the first
    // one. The client below could not connect otherwise.
    second.stop();
    const Socket client = connectTo(path_);
    Reader reader{client};
    sendText(client, "echo\n");
    EXPECT_EQ(reader.answer()["ok"], true);
}

TEST_F(AdminServerTest, StopLeavesASocketThatAnotherServerPutInItsPlace) {
    AdminServer& first = start(options());
    // Removes only the name: the first server goes on listening on a socket that no path leads to.
    // The second then finds the path free and creates a file of its own.
    ASSERT_EQ(::unlink(path_.c_str()), 0);  // as an operator cleaning up by hand might
    AdminServer second(options(), commands_);
    second.start();
    // Must see that the file now at its path is not the one it created. Deleting by name alone
    // would cut off the second server, which the client below checks.
    first.stop();
    const Socket client = connectTo(path_);
    Reader reader{client};
    sendText(client, "echo\n");
    EXPECT_EQ(reader.answer()["ok"], true);
    second.stop();
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(AdminServerTest, APathThatIsNotASocketIsLeftAlone) {
    struct Case {
        std::string name;
        // Puts the obstacle of this row at the path it is given.
        std::function<void(const std::filesystem::path&)> make;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"regular file", [](const auto& p) { std::ofstream(p) << "keep me\n"; },
         "exists and is not a socket; it is left as it is"},
        {"directory", [](const auto& p) { std::filesystem::create_directory(p); },
         "exists and is not a socket; it is left as it is"},
        {"symbolic link", [](const auto& p) { std::filesystem::create_symlink("/nonexistent", p); },
         "exists and is not a socket; it is left as it is"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the last round left. It removes a symbolic link itself, not its target, and
        // does nothing in the first round.
        std::filesystem::remove_all(path_);
        c.make(path_);
        // Does not follow links. The link in the table points nowhere, so the plain status call
        // would report that nothing is there.
        const auto before = std::filesystem::symlink_status(path_).type();
        AdminServer server(options(), commands_);
        try {
            server.start();
            ADD_FAILURE() << "started";
        } catch (const AdminSocketError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "admin socket " + path_.string() + ": " + c.problem);
        }
        EXPECT_EQ(std::filesystem::symlink_status(path_).type(), before);
    }
    EXPECT_EQ(std::filesystem::is_regular_file(directory_ / "admin.sock"), false);
    // The dangling link of the last row is still here and has to go first, or the write below
    // would go through it.
    std::filesystem::remove_all(path_);
    std::ofstream(path_) << "keep me\n";
    AdminServer server(options(), commands_);
    EXPECT_THROW(server.start(), AdminSocketError);
    // The type alone would not show a file that was emptied or rewritten, so its content is read
    // back too.
    std::ifstream in(path_);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");

    auto tooLong = options();
    // A name of 120 characters is already more than the 108 bytes that a Unix socket address has
    // for a path on Linux. Constructing the server is fine; start() is what refuses.
    tooLong.path = directory_ / std::string(120, 'p');
    AdminServer longPath(tooLong, commands_);
    EXPECT_THROW(longPath.start(), AdminSocketError);
}

}  // namespace
