/*
 * Writes a stunnel configuration, starts stunnel as a child process and follows its output line by
 * line on an I/O thread, raising an event when stunnel reports success. The process is launched
 * before the thread, so a joinable ioThread stands for a successful start. EndThread kills the
 * child, stops the I/O loop, joins the thread and reaps what is still unreaped. The process handle
 * and the exited flag are shared by the I/O thread and the caller under processMutex, so that
 * whichever side comes first does the reaping. The version query uses a short-lived child of its
 * own.
 */
#include "stunnelmon.h"

// Boost 1.74's process headers use these without including them.
#include <dirent.h>

#include <memory>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/filesystem.hpp>
#include <boost/process.hpp>
#include <boost/process/async.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <istream>
#include <mutex>
#include <sstream>
#include <thread>

#include "application.h"
#include "externalprogram.h"
#include "fileupdate.h"
#include "fileutil.h"
#include "logger.h"
#include "proxymanager.h"
#include "stunneloptions.h"

namespace bp = boost::process;
namespace asio = boost::asio;

namespace Fenlo {

const char* const StunnelMonitor::kConfigFileName = "stunnel.conf";

class StunnelMonitorPriv {
public:
    std::vector<StunnelService> services;
    std::shared_ptr<ProxyManager> proxy;
    VpnEventSink sink;
    std::thread ioThread;
    std::unique_ptr<bp::child> process;
    std::mutex processMutex;
    asio::io_context io;
    // Declared after io: members are destroyed in reverse order, so the pipe goes before the
    // io_context it is bound to.
    std::unique_ptr<bp::async_pipe> pipe;
    asio::streambuf buffer;

    // Set once the process has been waited for; guarded by processMutex.
    bool exited = false;

    void runOnce();
    void read();
    void reap();
};

StunnelMonitor::StunnelMonitor(std::vector<StunnelService> services, std::shared_ptr<ProxyManager> proxy,
                               VpnEventSink sink)
    : d_(new StunnelMonitorPriv) {
    d_->services = std::move(services);
    d_->proxy = std::move(proxy);
    // An empty sink is replaced here, so read() can call it without a check.
    d_->sink = sink ? std::move(sink)
                    : [](const std::string& component, const std::string& event,
                         const std::vector<std::string>& args) {
                          Application::Instance().ProcessEvent(component, event, args);
                      };
}

StunnelMonitor::~StunnelMonitor() {
    // The I/O thread uses the members of d_, so it has to be joined before they go; destroying a
    // joinable std::thread would also end the program.
    if (d_->ioThread.joinable()) {
        EndThread();
    }
}

std::string StunnelMonitor::ConfigText(const std::vector<StunnelService>& services,
                                       const ProxyManager* proxy) {
    std::ostringstream out;
    out << "sslVersion = all\n"
        << "socket = l:TCP_NODELAY=1\n"
        << "socket = r:TCP_NODELAY=1\n";
    // Global options have to stand before the first [service] section.
    out << StunnelPlatformOptions();
    for (const StunnelService& service : services) {
        FENLO_LOG_DEBUG("Adding " + service.name);
        out << "[" << service.name << "]\n"
            << "client = yes\n"
            << "accept = " << (service.acceptOnAllInterfaces ? "0.0.0.0" : "localhost") << ":"
            << service.acceptPort << "\n";
        const std::string server = service.connectHost + ":" + std::to_string(service.connectPort);
        if (proxy == nullptr || !proxy->isEnabled()) {
            FENLO_LOG_DEBUG("No proxy configured");
            out << "connect = " << server << "\n";
            continue;
        }
        // Through a proxy, stunnel connects to the proxy and learns the real server from
        // protocolHost: with a server on port 443 and a proxy on 3128, connect ends in :3128 and
        // protocolHost in :443.
        out << "connect = " << proxy->host() << ":" << proxy->port() << "\n"
            << "protocolHost = " << server << "\n";
        if (proxy->isHttp()) {
            FENLO_LOG_DEBUG("Using HTTP proxy " + proxy->host() + ":" + proxy->port() + " with auth type " +
                            proxy->authType());
            out << "protocol = connect\n";
            if (proxy->hasAuth()) {
                out << "protocolAuthentication = " << proxy->authType() << "\n"
                    << "protocolPassword = " << proxy->password() << "\n"
                    << "protocolUsername = " << proxy->username() << "\n";
            }
        } else if (proxy->isSocks5()) {
            FENLO_LOG_DEBUG("Using SOCKS5 proxy " + proxy->host() + ":" + proxy->port() + " with auth type " +
                            proxy->authType());
            out << "protocol = socks\n";
            if (proxy->hasAuth()) {
                out << "protocolAuthentication = username_password\n"
                    << "protocolPassword = " << proxy->password() << "\n"
                    << "protocolUsername = " << proxy->username() << "\n";
            }
        } else {
            LogErr("stunnel cannot use proxy of type " + proxy->type());
        }
    }
    return out.str();
}

void StunnelMonitor::StartThread() {
    // The thread stays joinable after its function has returned, so once stunnel has died by
    // itself, JoinThread or EndThread must come before another start.
    if (d_->ioThread.joinable()) {
        FENLO_LOG_DEBUG("Cannot start monitor thread, already running");
        return;
    }
    d_->runOnce();
}

// Runs on the caller's thread. Each early return comes before ioThread is set, so IsRunning tells
// the caller that the start failed; the reason is in the log.
void StunnelMonitorPriv::runOnce() {
    FENLO_LOG_DEBUG("Starting thread");
    const std::string executable = FindProgram(StunnelProgramNames());
    if (executable.empty()) {
        LogErr("Could not find tstunnel in path");
        return;
    }
    const std::string configPath = boost::filesystem::absolute(StunnelMonitor::kConfigFileName).string();
    // Owner-only: the file may carry the proxy password, which stunnel reads from there. Rewritten
    // at every VPN start, mostly unchanged: a full disk then neither stops stunnel nor fills the log.
    if (UpdateFile(configPath, StunnelMonitor::ConfigText(services, proxy.get()),
                   "Could not write stunnel config to " + configPath) == FileUpdate::Failed) {
        return;
    }
    FENLO_LOG_DEBUG("Starting " + executable + " " + configPath);
    {
        std::lock_guard<std::mutex> lock(processMutex);
        try {
            // Standard output and standard error share one pipe, so read() sees a message
            // whichever of the two stunnel uses. Standard input is the null device.
            pipe.reset(new bp::async_pipe(io));
            auto output = (bp::std_out & bp::std_err) > *pipe;
            auto input = bp::std_in < bp::null;
            process.reset(new bp::child(executable, bp::args({configPath}), input, output, ChildOfAgent()));
            exited = false;
        } catch (const std::exception& e) {
            LogErr(std::string("Could not start stunnel: ") + e.what());
            process.reset();
            pipe.reset();
            return;
        }
    }
    // The first read is queued before the thread starts, because io.run() returns at once when it
    // has no work.
    read();
    ioThread = std::thread([this] {
        try {
            io.run();
        } catch (const std::exception& e) {
            LogErr(std::string("stunnel monitor: ") + e.what());
        }
    });
}

// Its output has ended, so stunnel is gone or going: wait for it here on the I/O thread. The wait
// runs without the process mutex, which EndThread needs to kill a stunnel that only closed its
// output; it leaves the process unreaped, so its ID cannot be reused before it is reaped below.
void StunnelMonitorPriv::reap() {
    pid_t pid = 0;
    {
        std::lock_guard<std::mutex> lock(processMutex);
        if (!process || exited) {
            return;
        }
        pid = process->id();
    }
    AwaitProcessEnd(pid);
    std::lock_guard<std::mutex> lock(processMutex);
    if (exited) {
        return;
    }
    int code = ReapProcess(pid);
    if (code < 0) {
        // A failed wait is logged, but the process counts as exited all the same, so nobody waits
        // for it a second time.
        LogErr(std::string("stunnel exited unexpectedly: ") + std::strerror(errno) + " (" +
               std::to_string(errno) + ")");
        code = 0;
    }
    // From here on EndThread neither kills nor reaps this process ID, which the system may give to
    // another process.
    exited = true;
    FENLO_LOG_DEBUG("stunnel exit code " + std::to_string(code));
    FENLO_LOG_DEBUG("Finished thread");
}

// Each completed read queues the next one, and this chain keeps io.run() busy. The first error,
// end of file included, breaks it: reap() runs, no work is left and the thread ends.
void StunnelMonitorPriv::read() {
    asio::async_read_until(*pipe, buffer, '\n', [this](const boost::system::error_code& ec, size_t) {
        if (ec) {
            LogErr("stunnel read error: " + ec.message());
            reap();
            return;
        }
        std::istream in(&buffer);
        std::string line;
        // Only complete lines; a partial one stays for the next read.
        while (buffer.size() > 0) {
            const auto data = buffer.data();
            // async_read_until may take in more than the first line: from "a\nb\nc" this loop
            // delivers a and b and leaves c in the buffer.
            if (std::find(asio::buffers_begin(data), asio::buffers_end(data), '\n') ==
                asio::buffers_end(data)) {
                break;
            }
            std::getline(in, line);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            LogData("stunnel", false, line);
            // The sink runs on the I/O thread, so it must not call EndThread, which would join the
            // thread from within itself. A second such line raises the event again.
            if (line.find("Configuration successful") != std::string::npos) {
                sink("stunnel", "ready", {});
            }
        }
        read();
    });
}

bool StunnelMonitor::IsRunning() const {
    return d_->ioThread.joinable();
}

// Blocks until stunnel's output has ended and reap() is done; it does not ask stunnel to stop.
void StunnelMonitor::JoinThread() {
    if (!d_->ioThread.joinable()) {
        FENLO_LOG_DEBUG("Cannot join monitor thread, not yet running");
        return;
    }
    d_->ioThread.join();
}

void StunnelMonitor::EndThread() {
    if (!d_->ioThread.joinable()) {
        FENLO_LOG_DEBUG("Cannot join monitor thread, not yet running");
        return;
    }
    {
        // The lock keeps reap() from reaping between the check and the kill, after which the ID
        // could belong to another process.
        std::lock_guard<std::mutex> lock(d_->processMutex);
        if (!d_->process || d_->exited) {
            FENLO_LOG_DEBUG("Process already exited");
        } else if (!KillProcess(d_->process->id())) {
            LogErr(std::string("Terminate stunnel failed: ") + std::strerror(errno) + " (" +
                   std::to_string(errno) + ")");
        }
    }
    // If reap() is waiting for the process now, the join lasts until the kill has ended that wait.
    // Otherwise the pending read stays unhandled, reap() does not run and the process is reaped
    // below.
    d_->io.stop();
    d_->ioThread.join();
    // Only after the join, as the I/O thread uses the pipe. A stopped io_context returns from
    // run() at once until restart() is called.
    d_->pipe.reset();
    d_->io.restart();
    std::lock_guard<std::mutex> lock(d_->processMutex);
    if (d_->process) {
        if (!d_->exited) {
            ReapProcess(d_->process->id());
        }
        // Waited for above; the handle must not signal a process ID that may be reused.
        d_->process->detach();
        d_->process.reset();
    }
}

// Takes the second word of the first line that starts with "stunnel ": "stunnel X.Y on some
// platform" gives "X.Y". Without such a line the result is empty.
std::string StunnelMonitor::VersionFromReport(const std::string& report) {
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 8, "stunnel ") == 0) {
            std::istringstream words(line);
            std::string name, version;
            words >> name >> version;
            return version;
        }
    }
    return std::string();
}

std::string StunnelMonitor::Version() {
    const std::string executable = FindProgram(StunnelProgramNames());
    if (executable.empty()) {
        return std::string();
    }
    try {
        bp::ipstream err;
        // The report is read from standard error; standard output is discarded.
        bp::child child(executable, bp::args({"-version"}), bp::std_in<bp::null, bp::std_out> bp::null,
                        bp::std_err > err, ChildOfAgent());
        std::string capture, line;
        // Read to the end before wait(): a child blocked on a full pipe would never exit.
        while (std::getline(err, line)) {
            while (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            capture += line + "\n";
        }
        child.wait();
        return VersionFromReport(capture);
    } catch (const std::exception& e) {
        LogErr(std::string("Could not ask stunnel for its version: ") + e.what());
        return std::string();
    }
}

}  // namespace Fenlo
