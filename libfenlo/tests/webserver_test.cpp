/*
 * Tests the device web server at two levels. Handle calls a handler with fixed data directly, and
 * other tests call the functions that parse a request or build a response head. The live tests
 * give the same handler to a real server through Serve and talk to it over loopback with Connect,
 * Send and ReadAll, or with Request, which joins the three. Tests that check log lines create a
 * CapturedDebugLog before the server and let the server go before they take the text.
 */
#include "webserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "devicewebsrvhandler.h"
#include "logger.h"

using namespace Fenlo;

namespace {

// Changes the process-wide log settings and captures stdout for its lifetime, then puts the
// settings back. Googletest allows one stdout capture at a time, so two of these must not overlap.
class CapturedDebugLog {
public:
    CapturedDebugLog() : level_(GetLogLevel()), mode_(GetLogOutputMode()) {
        SetLogLevel(7);
        SetLogOutputMode(LogToConsole);
        ::testing::internal::CaptureStdout();
    }
    ~CapturedDebugLog() {
        // Ends the capture when a test leaves without Take; otherwise stdout would stay redirected
        // for the tests that follow.
        if (!taken_) {
            ::testing::internal::GetCapturedStdout();
        }
        SetLogLevel(level_);
        SetLogOutputMode(mode_);
    }
    // To be called once at most: it ends the capture, and later output goes to the real stdout.
    std::string Take() {
        taken_ = true;
        return ::testing::internal::GetCapturedStdout();
    }

private:
    uint16_t level_;
    int mode_;
    bool taken_ = false;
};

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    // The search resumes one character after the last hit, so overlapping matches count: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// Answers with fixed data, so whole replies can be compared with literals.
class FixedDeviceHandler : public DeviceWebServerHandler {
public:
    explicit FixedDeviceHandler(const std::string& scripts = kScriptDirectory)
        : DeviceWebServerHandler(scripts) {}

protected:
    DevicePageInfo describeDevice() override {
        // The quotes, ampersand and angle brackets must come out escaped in the page but unchanged
        // in the JSON.
        return {"Box <\"A&B\"> Fenlo for Linux/1.0.4",
                "00:1A:2B:3C:4D:5E",
                true,
                {{"Registration", "registered"}, {"VPN", "<down>"}}};
    }
    LiveUpdate liveUpdate(uint64_t since) override {
        LiveUpdate update;
        // Times are relative to the cursor asked for, so a reply shows which value was parsed:
        // since 500 gives cursor 1500 and tag samples at 900 and 1400.
        update.cursor = since + 1000;
        // The positional numbers appear in the JSON as acceptedLastMinute 150, deliveredLastMinute
        // 120, accepted 2.5, delivered 2 and backlog 7.
        update.devices.push_back({"d1", 150, 120, 2.5, 2, 7, {{since + 1000, 3, 1}}});
        update.tags.push_back({"d1", 5, {{since + 400, 42}, {since + 900, -1.5}}});
        update.tagsLeftOut = 3;
        return update;
    }
};

struct Reply {
    uint16_t status;
    std::string reason;
    std::string body;
};

// Sends one request to a new handler without any socket, so no state carries over between calls.
// Status and reason start as 200 and OK and are handed to the handler to change.
Reply Handle(const std::string& method, const std::string& path,
             const std::string& scripts = DeviceWebServerHandler::kScriptDirectory) {
    FixedDeviceHandler handler(scripts);
    std::ostringstream body;
    Reply reply{200, "OK", ""};
    handler.handleRequest(method, path, body, reply.status, reply.reason);
    reply.body = body.str();
    return reply;
}

TEST(DeviceWebServerHandler, ServesThePageOnlyForGetOfTheRoot) {
    // The same data as describeDevice returns, so the body served for the root can be compared in
    // full below.
    const std::string page = DevicePage({"Box <\"A&B\"> Fenlo for Linux/1.0.4",
                                         "00:1A:2B:3C:4D:5E",
                                         true,
                                         {{"Registration", "registered"}, {"VPN", "<down>"}}});
    // Searching backwards from position 0 can match at the very start only, which makes this a
    // prefix test.
    EXPECT_EQ(
        page.rfind("<html><h1>Agent application</h1><p>This agent connects to the remote server platform so "
                   "your device can be accessed remotely.<p id=\"device-name\">Device name: Box "
                   "&lt;&quot;A&amp;B&quot;&gt; Fenlo for Linux/1.0.4<p id=\"device-id\">Device ID: "
                   "00:1A:2B:3C:4D:5E<p id=\"registration\">Registration: registered",
                   0),
        0u);
    EXPECT_NE(page.find("<table id=\"status\"><tr><th>Registration:<td>registered<tr><th>VPN:<td>&lt;down&gt;"
                        "</table>"),
              std::string::npos);
    // Nothing from elsewhere: the libraries come from the agent itself.
    EXPECT_EQ(page.find("http"), std::string::npos);
    struct Case {
        std::string method, path;
        uint16_t status;
        std::string reason, body;
    };
    // Method and path are matched exactly: a lower-case method, an empty path and an index file
    // name all get the 404.
    const std::vector<Case> cases = {
        {"GET", "/", 200, "OK", page},
        {"GET", "/index.html", 404, "NOT FOUND", "File not found"},
        {"POST", "/", 404, "NOT FOUND", "File not found"},
        {"get", "/", 404, "NOT FOUND", "File not found"},
        {"GET", "", 404, "NOT FOUND", "File not found"},
    };
    for (const Case& c : cases) {
        const Reply reply = Handle(c.method, c.path);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(reply.reason, c.reason) << c.method << " " << c.path;
        EXPECT_EQ(reply.body, c.body) << c.method << " " << c.path;
    }
}

TEST(DeviceWebServerHandler, AnswersStatusJsonWithWhatCameAfterTheCursor) {
    // The reply to since=500 in full. Keys are in alphabetical order, and whole floating-point
    // values keep their ".0", as in 2.0 and 42.0.
    const std::string expected =
        R"({"cursor":1500,"devices":[{"accepted":2.5,"acceptedLastMinute":150,"backlog":7,"delivered":2.0,)"
        R"("deliveredLastMinute":120,"id":"d1","samples":[[1500,3.0,1.0]]}],)"
        R"("devicesLeftOut":0,"status":[["Registration","registered"],["VPN","<down>"]],)"
        R"("tags":[{"device":"d1","samples":[[900,42.0],[1400,-1.5]],"tag":5}],"tagsLeftOut":3})";
    struct Case {
        std::string path;
        uint64_t cursor;
    };
    // A cursor that is absent, negative or too large for 64 bits counts as 0, which gives 0 + 1000
    // = 1000. The parameter is found behind another one too.
    const std::vector<Case> cases = {
        {"/status.json?since=500", 1500},
        {"/status.json", 1000},
        {"/status.json?x=1&since=500", 1500},
        {"/status.json?since=-5", 1000},
        {"/status.json?since=99999999999999999999999", 1000},
    };
    for (const Case& c : cases) {
        const Reply reply = Handle("GET", c.path);
        EXPECT_EQ(reply.status, 200) << c.path;
        // The comma after the number is part of the match, so 1000 cannot pass for the start of a
        // longer number.
        EXPECT_NE(reply.body.find("{\"cursor\":" + std::to_string(c.cursor) + ","), std::string::npos)
            << c.path << "\n"
            << reply.body;
    }
    EXPECT_EQ(Handle("GET", "/status.json?since=500").body, expected);
}

TEST(DeviceWebServerHandler, ServesOnlyTheTwoLibraryFilesFromTheScriptDirectory) {
    // The results of the mkdir calls are ignored, so directories left by an earlier run do no
    // harm.
    const std::string dir = ::testing::TempDir() + "/webscripts";
    ::mkdir(dir.c_str(), 0700);
    ::mkdir((dir + "/jquery").c_str(), 0700);
    ::mkdir((dir + "/jquery-flot").c_str(), 0700);
    // The temporary stream closes at the end of the statement, so the content is in the file
    // before a request reads it.
    std::ofstream(dir + "/jquery/jquery.min.js") << "var jq;";
    std::ofstream(dir + "/jquery/jquery.js") << "var full;";
    // One byte over the limit: not one of the libraries.
    std::ofstream(dir + "/jquery-flot/jquery.flot.min.js")
        << std::string(DeviceWebServerHandler::kMaxScriptSize + 1, ' ');
    struct Case {
        std::string path;
        uint16_t status;
        std::string body;
    };
    // The address differs from the place on disk: /js/jquery.min.js is read from
    // jquery/jquery.min.js. The file jquery.js does exist, so its 404 shows that being present in
    // the directory is not enough.
    const std::vector<Case> cases = {
        {"/js/jquery.min.js", 200, "var jq;"},
        {"/js/jquery.js", 404, "File not found"},
        {"/js/../jquery/jquery.js", 404, "File not found"},
        {"/jquery/jquery.min.js", 404, "File not found"},
        {"/js/jquery.flot.min.js", 404, "File not found"},
    };
    for (const Case& c : cases) {
        const Reply reply = Handle("GET", c.path, dir);
        EXPECT_EQ(reply.status, c.status) << c.path;
        EXPECT_EQ(reply.body, c.body) << c.path;
    }
    // A script directory that does not exist gives the ordinary 404.
    EXPECT_EQ(Handle("GET", "/js/jquery.min.js", dir + "/none").status, 404);
}

TEST(WebServerResponse, NamesTheContentTypeByTheExtension) {
    // The query is cut off before the extension is read, so "/x?a=.js" is HTML, and the last
    // extension decides for "/status.json.html". A bare ".js" without a slash falls back to HTML.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/", "text/html; charset=UTF-8"},
        {"/js/jquery.min.js", "text/javascript; charset=UTF-8"},
        {"/status.json?since=12", "application/json"},
        {"/status.json.html", "text/html; charset=UTF-8"},
        {"/x?a=.js", "text/html; charset=UTF-8"},
        {".js", "text/html; charset=UTF-8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WebServerContentType(c.first), c.second) << c.first;
    }
}

TEST(WebServerRequest, TakesMethodAndPathFromTheFirstLineWithAVersion) {
    struct Case {
        std::string head, line, method, path;
    };
    // Lines without a version are skipped, so "junk" is passed over, while "GET /" alone yields
    // three empty strings. With a version but no path, the method is still taken and the path
    // stays empty.
    const std::vector<Case> cases = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "GET / HTTP/1.1", "GET", "/"},
        {"POST /a?b HTTP/1.0\r\n\r\n", "POST /a?b HTTP/1.0", "POST", "/a?b"},
        {"GET HTTP/1.0\r\n\r\n", "GET HTTP/1.0", "GET", ""},
        {"junk\r\nGET /x HTTP/1.1\r\n\r\n", "GET /x HTTP/1.1", "GET", "/x"},
        {"GET /\r\n\r\n", "", "", ""},
        {"\r\n\r\n", "", "", ""},
    };
    for (const Case& c : cases) {
        const WebServerRequestLine request = ParseWebServerRequest(c.head);
        EXPECT_EQ(request.line, c.line) << c.head;
        EXPECT_EQ(request.method, c.method) << c.head;
        EXPECT_EQ(request.path, c.path) << c.head;
    }
}

TEST(WebServerResponse, HeadIsValidHttpWithoutLineBreaksFromTheServerName) {
    // CR and LF each become a space, hence the two spaces after "Box": the rest of the name stays
    // within the Server line and cannot begin a header of its own. 14 is the length of "File not
    // found".
    EXPECT_EQ(WebServerResponseHead(404, "NOT FOUND", 14, "Box\r\nX-Evil: 1 (libfenlo/0.8.0)"),
              "HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 14\r\n"
              "Server: Box  X-Evil: 1 (libfenlo/0.8.0)\r\nConnection: close\r\n\r\n");
}

// ---------------------------------------------------------------------------------------------
// Live server on loopback

uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the system choose a free one; getsockname then tells which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t size = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    // The socket is closed by now, so the port is free for the server to bind but not reserved.
    return ntohs(address.sin_port);
}

// A listening socket that holds a port for the test.
class HeldPort {
public:
    HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // Bound and listening until destruction, so a server's attempt at the same address and
        // port fails with "address in use".
        EXPECT_EQ(::listen(fd_, 1), 0);
        socklen_t size = sizeof(address);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    ~HeldPort() { ::close(fd_); }
    uint16_t port() const { return port_; }

private:
    int fd_;
    uint16_t port_ = 0;
};

// A client socket with a receive time-out, connected once the server listens; -1 when it never does.
int Connect(uint16_t port, int attempts = 200) {
    // The server begins to listen on its own thread, so early refusals are expected. 200 attempts
    // with 20 ms pauses allow about four seconds.
    for (int i = 0; i < attempts; ++i) {
        // A new socket for each attempt, because the state of one whose connect failed is
        // unspecified.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Ten seconds, so a server that neither answers nor closes fails the test instead of
        // hanging it.
        timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            return fd;
        }
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

void Send(int fd, const std::string& data) {
    // MSG_NOSIGNAL turns a connection closed by the server into an error return instead of a
    // SIGPIPE that would end the test program. A failed ASSERT returns from this helper, not from
    // the test that called it.
    ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

// Everything the server sends until it closes the connection.
std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    // Ends on an orderly close (0) as well as on an error or the time-out (-1). An empty result
    // therefore means that no data came, whatever the cause.
    while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

std::string Request(uint16_t port, const std::string& request) {
    const int fd = Connect(port);
    if (fd < 0) {
        // Text that no expected response matches, so the caller's comparison fails and shows the
        // reason.
        return "(no connection)";
    }
    Send(fd, request);
    return ReadAll(fd);
}

// Handler, ports and address are all set before Start. The server may not be listening yet on
// return, which Connect makes up for by retrying.
std::shared_ptr<WebServer> Serve(uint16_t port, uint16_t fallback = 0, WebServerLimits limits = {}) {
    auto server = std::make_shared<WebServer>(limits);
    server->SetHandler(std::make_shared<FixedDeviceHandler>());
    server->SetPorts(port, fallback);
    server->AddListenAddress("127.0.0.1");
    server->Start();
    return server;
}

TEST(WebServer, AnswersGetOfTheRootWithThePageAndItsLengthInBytes) {
    const uint16_t port = FreePort();
    auto server = Serve(port);
    const std::string response = Request(port, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const size_t end = response.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << response;
    // The body begins after the four bytes of the blank line. Its size as received is what
    // Content-Length must state.
    const std::string body = response.substr(end + 4);
    // The answer is HTTP/1.0 even though the request says 1.1.
    EXPECT_EQ(response.substr(0, response.find("\r\n")), "HTTP/1.0 200 OK");
    EXPECT_NE(response.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos);
    EXPECT_NE(body.find("Device ID: 00:1A:2B:3C:4D:5E"), std::string::npos);
    EXPECT_EQ(Request(port, "POST / HTTP/1.0\r\n\r\n").substr(0, 24), "HTTP/1.0 404 NOT FOUND\r\n");
}

TEST(WebServer, ClosesOversizedAndSilentRequestsAndServesTheNextClient) {
    // Small limits keep the test short: 1024 bytes of request head and 300 ms of silence.
    WebServerLimits limits;
    limits.maxRequestHead = 1024;
    limits.readTimeout = std::chrono::milliseconds(300);
    const uint16_t port = FreePort();
    auto server = Serve(port, 0, limits);

    const int huge = Connect(port);
    ASSERT_GE(huge, 0);
    // 19 + 4096 = 4115 bytes without the closing blank line, well over the limit of 1024. The
    // connection must end without any response.
    Send(huge, "GET / HTTP/1.1\r\nX: " + std::string(4096, 'a'));
    EXPECT_EQ(ReadAll(huge), "");

    // A client that never sends holds the sequential listener only until the time-out.
    const int silent = Connect(port);
    ASSERT_GE(silent, 0);
    // Waits behind the silent client for about 300 ms, far less than the ten seconds this client
    // allows for receiving.
    EXPECT_EQ(Request(port, "GET / HTTP/1.0\r\n\r\n").substr(0, 17), "HTTP/1.0 200 OK\r\n");
    EXPECT_EQ(ReadAll(silent), "");
}

TEST(WebServer, FallsBackToTheSecondPortWithoutAnErrorWhenTheFirstIsTaken) {
    HeldPort taken;
    const uint16_t fallback = FreePort();
    // Created before the server, so that the lines from its start are captured.
    CapturedDebugLog log;
    auto server = Serve(taken.port(), fallback);
    const std::string response = Request(fallback, "GET / HTTP/1.0\r\n\r\n");
    // The server goes before the log is taken, so its thread writes nothing more during or after
    // the capture.
    server.reset();
    const std::string lines = log.Take();
    EXPECT_EQ(response.substr(0, 17), "HTTP/1.0 200 OK\r\n");
    EXPECT_NE(lines.find("Webserver listening on 127.0.0.1:" + std::to_string(fallback)), std::string::npos);
    // The taken first port is not reported as long as the second one works.
    EXPECT_EQ(lines.find("cannot listen"), std::string::npos) << lines;
}

TEST(WebServer, NamesBothPortsWhenBothAreTaken) {
    HeldPort first;
    HeldPort second;
    CapturedDebugLog log;
    auto server = Serve(first.port(), second.port());
    server.reset();  // joins the listener thread, which has ended
    const std::string lines = log.Take();
    // Counted rather than searched for: each port must be reported exactly once, with its own
    // number.
    EXPECT_EQ(Count(lines, "Webserver cannot listen on 127.0.0.1:" + std::to_string(first.port()) +
                               ": address in use"),
              1u)
        << lines;
    EXPECT_EQ(Count(lines, "Webserver cannot listen on 127.0.0.1:" + std::to_string(second.port()) +
                               ": address in use"),
              1u)
        << lines;
}

TEST(WebServer, StartsNothingWithoutAPortOrAnAddress) {
    CapturedDebugLog log;
    // Has an address but no port; the server below has a port but no address. Each logs its own
    // reason, and neither tries to listen.
    WebServer noPort;
    noPort.AddListenAddress("127.0.0.1");
    noPort.Start();
    WebServer noAddress;
    noAddress.SetPorts(FreePort(), 0);
    noAddress.Start();
    // Stop without a running listener must return with a log line instead of joining a thread that
    // does not exist.
    noAddress.Stop();
    const std::string lines = log.Take();
    EXPECT_EQ(Count(lines, "No port configured for webserver"), 1u) << lines;
    EXPECT_EQ(Count(lines, "No addresses configured for webserver"), 1u) << lines;
    EXPECT_EQ(Count(lines, "Cannot join thread, not yet running"), 1u) << lines;
    EXPECT_EQ(lines.find("Trying to listen"), std::string::npos) << lines;
}

TEST(WebServer, KeepsOneEntryForADuplicateAddress) {
    CapturedDebugLog log;
    WebServer server;
    server.AddListenAddress("127.0.0.1");
    // The second call adds nothing and leaves a log line that names the address.
    server.AddListenAddress("127.0.0.1");
    const std::string lines = log.Take();
    EXPECT_EQ(server.GetListenAddresses(), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(Count(lines, "Duplicate address \"127.0.0.1\""), 1u) << lines;
}

TEST(WebServer, StopClosesTheListener) {
    const uint16_t port = FreePort();
    auto server = Serve(port);
    // Proves that the server was listening, so the refusal below comes from Stop and not from a
    // slow start.
    ASSERT_EQ(Request(port, "GET / HTTP/1.0\r\n\r\n").substr(0, 17), "HTTP/1.0 200 OK\r\n");
    server->Stop();
    // One attempt is enough, as the listener must be closed by the time Stop returns; the default
    // would retry for about four seconds.
    EXPECT_EQ(Connect(port, 1), -1);
}

}  // namespace
