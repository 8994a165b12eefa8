/*
 * Runs a TransmissionThread against a mosquitto broker on loopback ports and compares what arrives
 * there with what was put in. A Transmission pushes points into a DeviceRegistry and runs its
 * rounds by hand; the thread publishes the output, and a Subscriber connected straight to the
 * broker records it. To lose acknowledgements or connections, a Relay is placed between thread and
 * broker, while the subscriber keeps its direct link. As several threads and processes take part,
 * the tests wait for conditions with a time limit, and sleep where a duplicate or an unwanted
 * message needs time to show.
 */
#include "liblodrin/transmissionthread.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "enginetestutil.h"
#include "plainlistener.h"
#include "waituntil.h"

// Passed on by run(), so the programs it starts inherit the environment of the test.
extern char** environ;

using namespace Lodrin;
using namespace std::chrono_literals;

namespace {

const char* const kAgent = "agent-1";
// Distinctive enough that finding it in a captured log means the password itself was written
// there.
const char* const kPassword = "pw-never-logged-4711";
const char* const kMetaTopic = "lodrin/agent-1/meta";
const char* const kMetaRtTopic = "lodrin/agent-1/meta-rt";
// Payloads are compared as whole strings, so key order and spacing count. The id is the "config"
// value of kConfig.
const char* const kConnectMessage = R"({"agent":{"event":"connect","data_config":{"id":"cfg-42"}}})";
const char* const kWill = R"({"agent":{"event":"connection-lost"}})";

// Runs a program with an argument vector (no shell) and returns its exit status.
int run(const std::vector<std::string>& args, pid_t* background = nullptr) {
    // The vector holds pointers into args, which stays alive until the spawn call has returned.
    // The cast is needed because posix_spawnp takes char* entries.
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    // The argument list ends at a null pointer, not at a count.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output and standard error of the child go to /dev/null, which keeps the chatter of
    // openssl and mosquitto out of the test output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // The p variant searches PATH, so "openssl" and "rm" need no directory.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("cannot start " + args[0]);
    }
    // A background child is not waited for. The caller gets its pid and has to end and reap it, as
    // Broker::kill does.
    if (background != nullptr) {
        *background = pid;
        return 0;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // This is the raw value from waitpid, zero after an exit with code 0. An exit code of 1
    // appears as 256 on Linux, so callers compare with zero and read nothing else from it.
    return status;
}

// Binds to port 0, which makes the kernel choose a port, and reads the choice back with
// getsockname. The socket is closed before returning so that a broker or relay can bind the
// number; until one does, a connect to it is refused, which some tests use as a broker that is
// away.
uint16_t freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t length = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    close(fd);
    return ntohs(a.sin_port);
}

// Returns a connected socket that the caller must close, or -1 when nobody listens. Broker::start
// and the relay both rely on the -1 to tell that the broker is down.
int connectTo(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct TempDir {
    TempDir() {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/transmission-test-XXXXXX";
        path = mkdtemp(pattern);
    }
    // As a fixture member the directory is removed after the test body has ended, when the brokers
    // declared there are gone already.
    ~TempDir() { run({"rm", "-rf", path}); }
    std::string path;
};

// A throwaway CA and a server certificate for localhost and 127.0.0.1.
struct Certificates {
    explicit Certificates(const std::string& dir)
        : ca(dir + "/ca.crt"), cert(dir + "/server.crt"), key(dir + "/server.key") {
        const std::string caKey = dir + "/ca.key";
        const std::string csr = dir + "/server.csr";
        const std::string ext = dir + "/ext.cnf";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before openssl reads it. Clients check the host they connected to against these names.
        std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
        // The order matters, as later steps read files of earlier ones: first the self-signed CA,
        // then the server key with its signing request, then the certificate that the CA signs
        // from that request.
        const std::vector<std::vector<std::string>> steps = {
            {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey, "-out", ca,
             "-subj", "/CN=transmission-test-ca", "-days", "2"},
            {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj",
             "/CN=localhost"},
            {"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial", "-out",
             cert, "-days", "2", "-extfile", ext}};
        for (const auto& step : steps) {
            if (run(step) != 0) {
                throw std::runtime_error("openssl failed");
            }
        }
    }
    std::string ca;
    std::string cert;
    std::string key;
};

// A mosquitto broker on ephemeral 127.0.0.1 ports: `port` for the agent (TLS when certificates are
// given) and `plainPort` for the test's subscriber.
class Broker {
public:
    // Writes the configuration and returns once the broker accepts connections, so a test can
    // connect right away. Without certificates both ports are the same single listener.
    Broker(const std::string& dir, const Certificates* tls = nullptr)
        : conf_(dir + "/mosquitto.conf"), port(freePort()), plainPort(tls ? freePort() : port) {
        std::ofstream conf(conf_);
        conf << "allow_anonymous true\npersistence false\nlog_dest none\n";
        // Started as root, mosquitto would switch to an unprivileged user, who may not enter a
        // directory made by mkdtemp.
        if (geteuid() == 0) {
            conf << "user root\n";
        }
        conf << "listener " << port << " 127.0.0.1\n";
        if (tls) {
            // The TLS options apply to the listener named before them. The second listener
            // therefore has to come after them to stay plain.
            conf << "cafile " << tls->ca << "\ncertfile " << tls->cert << "\nkeyfile " << tls->key << "\n";
            conf << "listener " << plainPort << " 127.0.0.1\n";
        }
        // Flushes the text to disk before the broker starts and reads it.
        conf.close();
        start();
    }
    ~Broker() { kill(); }

    // Can be called again after kill(): the configuration and the ports are unchanged, so clients
    // find the restarted broker at the same address.
    void start() {
        run({"/usr/sbin/mosquitto", "-c", conf_}, &pid_);
        // The process exists before it listens, so its plain port is tried until a connect
        // succeeds.
        const bool up = FenloTest::WaitUntil([this] {
            const int fd = connectTo(plainPort);
            if (fd >= 0) {
                close(fd);
            }
            return fd >= 0;
        });
        if (!up) {
            throw std::runtime_error("mosquitto did not start");
        }
    }

    // SIGKILL gives the broker no chance to take leave of its clients, and with persistence off it
    // forgets their sessions. Waiting for the process means its sockets are closed on return. The
    // pid is cleared, so the destructor does nothing after an explicit kill.
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
    }

private:
    std::string conf_;
    pid_t pid_ = 0;

public:
    // Declared in this order because members are initialised in declaration order and plainPort
    // may copy port.
    const uint16_t port;
    const uint16_t plainPort;
};

struct Received {
    std::string topic;
    std::string payload;
    int qos;
};

// Subscribes to everything and records it; resubscribes whenever the broker comes back.
class Subscriber {
public:
    explicit Subscriber(uint16_t port) {
        // A clean session without a client id of its own: the broker keeps no subscription for it
        // between connections. The object itself is handed to the callbacks as their user data.
        mosq_ = mosquitto_new(nullptr, true, this);
        mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void*, int rc) {
            if (rc == 0) {
                // Subscribing on connect repeats the subscription after a reconnect. A message is
                // delivered with the lower of the publisher's and the subscriber's QoS, so asking
                // for 2 leaves the QoS of the thread's messages as it was, and tests can compare
                // it with 0 or 1.
                mosquitto_subscribe(m, nullptr, "#", 2);
            }
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
            // Counts answers from the broker, not requests. From then on a message published by
            // somebody else reaches this subscriber.
            static_cast<Subscriber*>(self)->subscriptions_++;
        });
        mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto* s = static_cast<Subscriber*>(self);
            // Callbacks run on the library's loop thread while the test reads the list from its
            // own.
            std::lock_guard<std::mutex> lock(s->mutex_);
            // Topic and payload are copied because the library frees the message after the
            // callback. The payload has no terminating null, hence the length.
            s->messages_.push_back(
                {m->topic,
                 std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)),
                 m->qos});
        });
        // A fixed pause of one second between attempts, without growth, keeps the wait after a
        // broker restart short.
        mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
        mosquitto_connect(mosq_, "127.0.0.1", port, 30);
        mosquitto_loop_start(mosq_);
        waitSubscribed(1);
    }
    ~Subscriber() {
        // Callbacks use this object, so the loop thread has to be gone before the client is
        // destroyed and the members go away.
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, true);
        mosquitto_destroy(mosq_);
    }

    // The count covers the whole life of the subscriber: 1 is reached by the first subscription, 2
    // would need one reconnect.
    void waitSubscribed(int count) {
        if (!FenloTest::WaitUntil([&] { return subscriptions_ >= count; })) {
            throw std::runtime_error("subscriber did not subscribe");
        }
    }

    void publish(const std::string& topic, const std::string& payload) {
        mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                          false);
    }

    // Returns copies made under the lock, in order of arrival, so the caller can look at them
    // while more messages come in.
    std::vector<Received> on(const std::string& topic) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Received> out;
        for (const Received& r : messages_) {
            if (r.topic == topic) {
                out.push_back(r);
            }
        }
        return out;
    }

    std::vector<Received> all() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

    // Searches everything recorded so far at each try, so a message that came before the call
    // counts too. It cannot tell a second identical message from the first.
    bool waitFor(const std::string& topic, const std::string& payload,
                 std::chrono::milliseconds limit = 10s) {
        return FenloTest::WaitUntil(
            [&] {
                for (const Received& r : on(topic)) {
                    if (r.payload == payload) {
                        return true;
                    }
                }
                return false;
            },
            limit);
    }

private:
    mosquitto* mosq_;
    std::atomic<int> subscriptions_{0};
    std::mutex mutex_;
    std::vector<Received> messages_;
};

// A TCP relay between the agent and the broker: it can swallow what the agent sends (so the broker
// never acknowledges it) and cut the connection and refuse new ones.
class Relay {
public:
    explicit Relay(uint16_t target) : target_(target), port_(freePort()) {
        // Listening starts before the thread does. A client that connects right after construction
        // waits in the backlog instead of being refused.
        listen_();
        thread_ = std::thread([this] { run_(); });
    }
    // The sockets belong to the relay thread, so they are closed after the join. The thread sees
    // stop_ within one poll time-out.
    ~Relay() {
        stop_ = true;
        thread_.join();
        closeAll_();
        if (listener_ >= 0) {
            close(listener_);
        }
    }
    uint16_t port() const { return port_; }
    // Affects the direction from agent to broker; answers of the broker still pass. To the agent
    // the connection looks alive, only without acknowledgements for what it sends.
    void swallow(bool on) { swallow_ = on; }
    size_t swallowed() const { return swallowed_; }
    bool swallowedContains(const std::string& part) { return swallowedCount(part) != 0; }
    // Searches the raw bytes of the stream, where MQTT topics stand as plain text. As the chunks
    // are appended to one string, a topic split over two reads is still found. Matches do not
    // overlap: "aa" occurs twice in "aaaa".
    size_t swallowedCount(const std::string& part) {
        std::lock_guard<std::mutex> lock(swallowedMutex_);
        size_t count = 0;
        for (size_t at = swallowedBytes_.find(part); at != std::string::npos;
             at = swallowedBytes_.find(part, at + part.size())) {
            ++count;
        }
        return count;
    }
    // Hands the work to the relay thread and waits for the flag to be cleared. After that the old
    // connections are closed and new ones are refused until restore().
    void cut() {
        cutRequested_ = true;
        FenloTest::WaitUntil([this] { return !cutRequested_; });
    }
    // Listens on the same port as before, so the agent gets through with the address it already
    // has.
    void restore() {
        restoreRequested_ = true;
        FenloTest::WaitUntil([this] { return !restoreRequested_; });
    }

private:
    void listen_() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        // Connections closed by a cut may linger in the TCP stack; without this option they could
        // keep the port from being bound again.
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listener_, 8) != 0) {
            throw std::runtime_error("relay cannot listen");
        }
    }
    void closeAll_() {
        for (auto& p : pairs_) {
            close(p.first);
            close(p.second);
        }
        pairs_.clear();
    }
    // The loop of the relay thread, which alone touches the sockets once it runs. Each round
    // carries out requests, polls, forwards data, drops broken pairs and finally accepts a new
    // client.
    void run_() {
        while (!stop_) {
            if (cutRequested_) {
                // The listener first: a quick reconnect must be refused, not parked in its backlog.
                close(listener_);
                listener_ = -1;
                closeAll_();
                // Cleared last, because cut() returns as soon as it reads false.
                cutRequested_ = false;
            }
            if (restoreRequested_) {
                listen_();
                restoreRequested_ = false;
            }
            // Rebuilt each round, as the set of sockets changes: the listener first if there is
            // one, then two entries for each pair, agent side before broker side.
            std::vector<pollfd> fds;
            if (listener_ >= 0) {
                fds.push_back({listener_, POLLIN, 0});
            }
            for (auto& p : pairs_) {
                fds.push_back({p.first, POLLIN, 0});
                fds.push_back({p.second, POLLIN, 0});
            }
            // The time-out of 10 ms limits how long a stop, cut or restore request waits. Without
            // sockets the poll is just that pause.
            if (poll(fds.data(), fds.size(), 10) <= 0) {
                continue;
            }
            // Offset of the first pair in fds. With a listener, pair 1 has entries 1 + 2 * 1 = 3
            // and 4; while cut off, 2 and 3.
            const size_t base = listener_ >= 0 ? 1 : 0;
            std::vector<size_t> dead;
            for (size_t k = 0; k < pairs_.size(); ++k) {
                char buffer[65536];
                bool broken = false;
                // A hang-up or an error is read as well: the read then returns zero or fails, and
                // that marks the pair as broken.
                if (fds[base + 2 * k].revents & (POLLIN | POLLHUP | POLLERR)) {
                    const ssize_t n = read(pairs_[k].first, buffer, sizeof(buffer));
                    if (n <= 0) {
                        broken = true;
                    } else if (swallow_) {
                        // The bytes are taken from the socket and kept for the tests, but not
                        // passed on.
                        swallowed_ += static_cast<size_t>(n);
                        std::lock_guard<std::mutex> lock(swallowedMutex_);
                        swallowedBytes_.append(buffer, static_cast<size_t>(n));
                    } else if (write(pairs_[k].second, buffer, static_cast<size_t>(n)) != n) {
                        broken = true;
                    }
                }
                if (fds[base + 2 * k + 1].revents & (POLLIN | POLLHUP | POLLERR)) {
                    const ssize_t n = read(pairs_[k].second, buffer, sizeof(buffer));
                    if (n <= 0 || write(pairs_[k].first, buffer, static_cast<size_t>(n)) != n) {
                        broken = true;
                    }
                }
                if (broken) {
                    dead.push_back(k);
                }
            }
            // From the back, so that the remaining indexes stay right. With 0 and 2 dead, erasing
            // 0 first would move pair 2 to index 1.
            for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
                close(pairs_[*it].first);
                close(pairs_[*it].second);
                pairs_.erase(pairs_.begin() + static_cast<ptrdiff_t>(*it));
            }
            // Comes after the loop over the pairs because a new pair has no entry in fds yet. The
            // check of base matters too: without a listener, fds[0] would belong to a pair.
            if (base == 1 && (fds[0].revents & POLLIN)) {
                const int client = accept(listener_, nullptr, nullptr);
                const int server = connectTo(target_);
                // With the broker down, the agent's connection is accepted and then closed at
                // once, not refused.
                if (server < 0) {
                    close(client);
                } else {
                    pairs_.emplace_back(client, server);
                }
            }
        }
    }

    uint16_t target_;
    uint16_t port_;
    int listener_ = -1;
    std::vector<std::pair<int, int>> pairs_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> swallow_{false};
    std::atomic<size_t> swallowed_{0};
    std::mutex swallowedMutex_;
    std::string swallowedBytes_;
    // Set by the test and cleared by the relay thread when the work is done, so each serves as
    // request and as answer.
    std::atomic<bool> cutRequested_{false};
    std::atomic<bool> restoreRequested_{false};
    std::thread thread_;
};

// The alarm compares variable 1 with 1000000, which is why tests push 2000000 to raise it. The
// interval of tag 7 matches the 1000 ms between the points of pushHistorical. No test pushes
// anything for d2, so it has to stay silent.
const char* const kConfig =
    R"({"config":"cfg-42","devices":[)"
    R"({"id":"d1","protocol":"custom","key":"secret","variables":[{"id":1,"address":"a1","typeDesc":"int32"}],)"
    R"("tags":[{"id":7,"variable":1,"interval":1000,"stableValue":true}],)"
    R"("alarms":[{"id":"hot","type":"boolean","formula":"$1 1000000 >","normalValue":false}]},)"
    R"({"id":"d2","protocol":"modbus","ipAddress":"10.0.0.2","port":502,)"
    R"("variables":[{"id":1,"address":"40001","typeDesc":"int32"}]}]})";

// The topic that the patterns given in Transmission::connect should yield: "hist" and "d1" give
// "data/agent-1/d1/hist".
std::string topicOf(const std::string& kind, const std::string& device) {
    return std::string("data/") + kAgent + "/" + device + "/" + kind;
}

// The registry with its two devices, a transmission thread with recorded hooks, and a clock the test
// moves on by hand (the registry thread does not run).
class Transmission {
public:
    explicit Transmission(uint16_t connectTimeout = 30, const std::string& config = kConfig)
        : registry(std::make_shared<DeviceRegistry>(5, 100)) {
        registry->loadConfig(config);
        // Switched on here, so real-time values flow without a request on the meta RT topic.
        registry->setRealTimeEnabled(true);
        TransmissionThreadHooks hooks;
        hooks.connectionFailed = [this] { connectionFailures++; };
        hooks.enableRealTime = [this] { realTimeRequests++; };
        // No proxy manager, so the connection goes straight to the given host.
        hooks.proxyManager = [] { return std::shared_ptr<Fenlo::ProxyManager>(); };
        // Short pauses keep the tests quick. They are also far below the default connect time-out
        // of 30 seconds, so a test can tell which of the two ended a wait.
        hooks.connectRetryPause = 50ms;
        hooks.goodbyeGrace = 500ms;
        thread = std::make_unique<TransmissionThread>(registry, connectTimeout, 10, hooks);
        thread->start();
    }
    // The hooks write to counters that are destroyed before the thread member is, so the thread
    // has to be stopped here. The registry gets its empty configuration after that, when the
    // thread no longer works with it.
    ~Transmission() {
        thread->stop();
        registry->loadConfig("");
    }

    // An empty caFile means a connection without TLS. The alarm topic is a parameter so that a
    // test can pass one that cannot be used.
    void connect(uint16_t port, const std::string& host = "127.0.0.1", const std::string& caFile = "",
                 const std::string& alarmTopic = "data/{agentId}/{deviceId}/alarm") {
        thread->connect(kAgent, host, port, caFile, "user", kPassword, kMetaTopic, kMetaRtTopic,
                        "data/{agentId}/{deviceId}/rt", "data/{agentId}/{deviceId}/hist", alarmTopic);
    }

    // Values 1, 2, ... of variable 1 of d1, one per second, each a historical point of tag 7.
    void pushHistorical(int count) {
        // Values and times go on from the previous call. After calls with 3 and 2 the values are 1
        // to 5, so oneTo(total) is the expected list for any split into rounds.
        for (int i = 0; i < count; ++i) {
            ++lastValue_;
            time_ += 1000;
            registry->getHistoricalInput("d1")->push(TimedPointValue(PointValue(1, lastValue_), time_));
        }
        // One round for all points, dated just after the last: three first points lie 1000, 2000
        // and 3000 ms after the starting time, and the round at 3001.
        registry->processRound(time_ + 1);
    }

    // Shares the running time with pushHistorical but leaves the historical input and its counting
    // values alone, so mixing both calls keeps the expected list intact.
    void pushRealTimeAndAlarm(int32_t value) {
        time_ += 1000;
        const TimedPointValue v(PointValue(1, value), time_);
        registry->getRealTimeInput("d1")->push(v);
        registry->getAlarmInput("d1")->push(v);
        registry->processRound(time_ + 1000);
    }

    bool waitConnected() {
        return FenloTest::WaitUntil([this] { return thread->state() == TransmissionThread::CONNECTED; });
    }

    std::shared_ptr<DeviceRegistry> registry;
    std::unique_ptr<TransmissionThread> thread;
    // Atomic because the hooks may be called from the transmission thread while the test reads the
    // counts.
    std::atomic<int> connectionFailures{0};
    std::atomic<int> realTimeRequests{0};

private:
    int32_t lastValue_ = 0;
    uint64_t time_ = 1700000000000u;
};

Json::Value parse(const std::string& text) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    return root;
}

// The values of tag 7 in the historical messages of d1, in the order they arrived.
std::vector<int> historicalValues(Subscriber& subscriber) {
    std::vector<int> values;
    for (const Received& r : subscriber.on(topicOf("hist", "d1"))) {
        const Json::Value root = parse(r.payload);
        for (const Json::Value& point : root["points"]) {
            values.push_back(point["int32"][0].asInt());
        }
    }
    return values;
}

// The two devices of kConfig among as many more custom devices that never send anything.
std::string configWithIdleDevices(int count) {
    std::string config = kConfig;
    // Taking off the end leaves the device list open, so more objects can be appended; the return
    // puts the two brackets back. A count of 9998 makes 10,000 devices with d1 and d2.
    config.resize(config.size() - 2);  // the closing "]}"
    for (int i = 0; i < count; ++i) {
        char id[16];
        std::snprintf(id, sizeof(id), "idle%05d", i);
        config +=
            R"(,{"id":")" + std::string(id) +
            R"(","protocol":"custom","key":"idle-key","variables":[{"id":1,"address":"a1","typeDesc":"int32"}]})";
    }
    return config + "]}";
}

std::vector<int> oneTo(int n) {
    std::vector<int> v;
    for (int i = 1; i <= n; ++i) {
        v.push_back(i);
    }
    return v;
}

class TransmissionThreadTest : public testing::Test {
protected:
    TempDir dir;
};

}  // namespace

TEST(TransmissionConnectionData, ShowsTlsUserHostAndPortButNeverThePassword) {
    TransmissionConnectionData data;
    data.host = "broker.example";
    data.port = 8883;
    data.userName = "agent";
    data.password = "secret";
    EXPECT_EQ(data.toString(), "mqtt://agent@broker.example:8883/");
    // Naming a CA file is enough to turn the scheme into mqtts; the file need not exist for this
    // text.
    data.caFile = "fenlo.ttr";
    EXPECT_EQ(data.toString(), "mqtts://agent@broker.example:8883/");
}

TEST(TransmissionThreadPublishSet, GoesThroughAlarmsHistoricalAndRealTimeThenRefuses) {
    TransmissionThreadPublishSet set;
    EXPECT_TRUE(set.empty());
    // A new set is empty; reset() fills it with the three kinds.
    set.reset();
    std::vector<int> kinds;
    while (!set.empty()) {
        kinds.push_back(set.kind());
        set.advance();
    }
    EXPECT_EQ(kinds, (std::vector<int>{0, 1, 2}));
    // EXPECT_THROW checks the type alone, so the inner catch compares the text and then throws
    // again for the outer check.
    EXPECT_THROW(
        {
            try {
                set.kind();
            } catch (const std::logic_error& e) {
                EXPECT_STREQ(e.what(), "Already empty");
                throw;
            }
        },
        std::logic_error);
}

TEST(TransmissionThread, RefusesConnectBeforeStart) {
    auto registry = std::make_shared<DeviceRegistry>(5, 100);
    // Never started, so connect has to log an error and leave the state as it is.
    TransmissionThread thread(registry, 1, 10);
    EngineTest::LogCapture log;
    thread.connect(kAgent, "127.0.0.1", 1, "", "u", "p", "m", "", "r", "h", "a");
    EXPECT_TRUE(log.contains("[   err]"));
    EXPECT_TRUE(log.contains("TransmissionThread received connect command while STOPPED"));
    EXPECT_EQ(thread.state(), TransmissionThread::STOPPED);
}

TEST_F(TransmissionThreadTest, AnnouncesItselfPublishesRoundsAndSaysGoodbye) {
    Broker broker(dir.path);
    Subscriber subscriber(broker.plainPort);
    // Outlives the inner block, so the log also holds what the thread writes while it stops.
    EngineTest::LogCapture log;
    {
        Transmission t;
        t.connect(broker.port);
        ASSERT_TRUE(subscriber.waitFor(kMetaTopic, kConnectMessage));
        ASSERT_TRUE(t.waitConnected());

        // One value for both inputs: it appears as a real-time point and, being above 1000000,
        // raises the alarm "hot".
        t.pushRealTimeAndAlarm(2000000);
        t.pushHistorical(3);
        ASSERT_TRUE(FenloTest::WaitUntil([&] {
            return historicalValues(subscriber).size() == 3 && !subscriber.on(topicOf("rt", "d1")).empty() &&
                   !subscriber.on(topicOf("alarm", "d1")).empty();
        }));
        const auto alarms = subscriber.on(topicOf("alarm", "d1"));
        // Alarms and historical points go out with QoS 1, which the broker acknowledges; real-time
        // values go with QoS 0 and are not repeated.
        EXPECT_EQ(alarms[0].qos, 1);
        const Json::Value alarm = parse(alarms[0].payload)["alarms"][0];
        EXPECT_EQ(alarm["alarm"].asString(), "hot");
        EXPECT_EQ(alarm["type"].asString(), "occ");
        EXPECT_EQ(subscriber.on(topicOf("hist", "d1"))[0].qos, 1);
        EXPECT_EQ(historicalValues(subscriber), oneTo(3));
        const auto rt = subscriber.on(topicOf("rt", "d1"));
        EXPECT_EQ(rt[0].qos, 0);
        EXPECT_EQ(parse(rt[0].payload)["points"][0]["int32"][0].asInt(), 2000000);

        t.thread->configChanged();
        EXPECT_TRUE(subscriber.waitFor(
            kMetaTopic, R"({"agent":{"event":"config-changed","data_config":{"id":"cfg-42"}}})"));
        // Ends the connection but not the thread, which goes back to IDLE. A disconnect that was
        // asked for must not count as a failed connection.
        t.thread->disconnect();
        EXPECT_TRUE(subscriber.waitFor(kMetaTopic, R"({"agent":{"event":"disconnect"}})"));
        EXPECT_TRUE(FenloTest::WaitUntil([&] { return t.thread->state() == TransmissionThread::IDLE; }));
        EXPECT_EQ(t.connectionFailures, 0);
    }
    std::this_thread::sleep_for(200ms);  // a will would follow the close at once
    for (const Received& r : subscriber.all()) {
        EXPECT_EQ(r.topic.find("d2"), std::string::npos) << "an empty device sends nothing: " << r.topic;
        EXPECT_NE(r.payload, kWill) << "a clean close leaves no will";
    }
    EXPECT_TRUE(log.contains(
        "Connected to logging server at mqtt://user@127.0.0.1:" + std::to_string(broker.port) + "/"));
    EXPECT_FALSE(log.contains(kPassword));
}

// A gateway of 10,000 devices, one of them with something to send: a round, and so an acknowledged
// publish, looks at that device alone, not at all 10,000 three times over.
TEST_F(TransmissionThreadTest, LooksOnlyAtTheDevicesWithOutputAmongTenThousand) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "a storage thread per device passes the thread sanitizer's limit of threads";
#endif
    Broker broker(dir.path);
    Subscriber subscriber(broker.plainPort);
    Transmission t(30, configWithIdleDevices(9998));
    ASSERT_EQ(t.registry->getDeviceIds().size(), 10000u);
    t.connect(broker.port);
    ASSERT_TRUE(subscriber.waitFor(kMetaTopic, kConnectMessage));
    ASSERT_TRUE(t.waitConnected());
    // The first round of a connection visits every device once, for what they stored before.
    uint64_t settled = 0;
    // Waits until the lookup counter stands still for 300 ms. The work of connecting is then done,
    // and settled is the base for the count below.
    FenloTest::WaitUntil(
        [&] {
            const uint64_t before = t.registry->lookups();
            std::this_thread::sleep_for(300ms);
            settled = t.registry->lookups();
            return settled == before;
        },
        5s);

    t.pushRealTimeAndAlarm(2000000);
    t.pushHistorical(2);
    ASSERT_TRUE(FenloTest::WaitUntil([&] {
        return historicalValues(subscriber).size() == 2 && !subscriber.on(topicOf("rt", "d1")).empty() &&
               !subscriber.on(topicOf("alarm", "d1")).empty();
    }));
    std::this_thread::sleep_for(300ms);  // the acknowledgements and some idle rounds after them
    // Per kind a lookup or two for d1; a walk over the devices would take 30,000 per round.
    EXPECT_LT(t.registry->lookups() - settled, 40u);
    for (const Received& r : subscriber.all()) {
        EXPECT_EQ(r.topic.find("idle"), std::string::npos) << r.topic;
    }
}

TEST_F(TransmissionThreadTest, LeavesItsLastWillWhenTheConnectionIsLostAbruptly) {
    Broker broker(dir.path);
    Subscriber subscriber(broker.plainPort);
    Relay relay(broker.port);
    Transmission t;
    t.connect(relay.port());
    ASSERT_TRUE(subscriber.waitFor(kMetaTopic, kConnectMessage));
    // The sockets close without an MQTT disconnect, which is what makes the broker publish the
    // will. The subscriber is not behind the relay and so can receive it.
    relay.cut();
    EXPECT_TRUE(subscriber.waitFor(kMetaTopic, kWill));
}

// The broker never acknowledges the goodbye: the connection either drops and cannot be made again,
// or stays open. Either way a stop ends after the goodbye's grace, not after the connect time-out.
TEST_F(TransmissionThreadTest, StopsWithinTheGoodbyeGraceWhenTheGoodbyeIsNeverAcknowledged) {
    for (const bool dropAfterGoodbye : {true, false}) {
        SCOPED_TRACE(dropAfterGoodbye ? "connection dropped after the goodbye" : "connection kept silent");
        Broker broker(dir.path);
        Subscriber subscriber(broker.plainPort);
        Relay relay(broker.port);
        Transmission t(30);
        t.connect(relay.port());
        ASSERT_TRUE(subscriber.waitFor(kMetaTopic, kConnectMessage));
        ASSERT_TRUE(t.waitConnected());
        // Before the stop, so that the goodbye itself is lost and no acknowledgement can come.
        relay.swallow(true);
        std::atomic<bool> stopped{false};
        // stop() blocks, so it runs on a thread of its own while the test cuts the connection and
        // limits the wait.
        std::thread stopper([&] {
            t.thread->stop();
            stopped = true;
        });
        if (dropAfterGoodbye) {
            EXPECT_TRUE(FenloTest::WaitUntil([&] { return relay.swallowed() > 0; }));
            relay.cut();
        }
        // The limit of 5 seconds lies between the grace of 500 ms and the connect time-out of 30
        // seconds, so a stop that waited for the time-out would fail here.
        EXPECT_TRUE(FenloTest::WaitUntil([&] { return stopped.load(); }, 5s));
        stopper.join();
        EXPECT_EQ(t.thread->state(), TransmissionThread::STOPPED);
    }
}

TEST_F(TransmissionThreadTest, AsksForRealTimeOnlyForAnUpperCaseRT) {
    Broker broker(dir.path);
    Subscriber subscriber(broker.plainPort);
    EngineTest::LogCapture log;
    {
        Transmission t;
        t.connect(broker.port);
        ASSERT_TRUE(subscriber.waitFor(kMetaTopic, kConnectMessage));
        // The subscription follows the connect message, later on a busy machine: ask until an
        // answer shows it is in place, then let a late answer to an earlier ask come in.
        bool subscribed = false;
        for (int attempt = 0; attempt < 20 && !subscribed; ++attempt) {
            subscriber.publish(kMetaRtTopic, "RT");
            subscribed = FenloTest::WaitUntil([&] { return t.realTimeRequests >= 1; }, 500ms);
        }
        ASSERT_TRUE(subscribed);
        std::this_thread::sleep_for(300ms);
        const int asked = t.realTimeRequests;
        // Both messages come from one client in this order. When the count has risen for "RT", the
        // thread has already dealt with "rt", and exactly one more request shows that it was
        // ignored.
        subscriber.publish(kMetaRtTopic, "rt");
        subscriber.publish(kMetaRtTopic, "RT");
        EXPECT_TRUE(FenloTest::WaitUntil([&] { return t.realTimeRequests == asked + 1; }));
    }
    EXPECT_TRUE(log.contains("Unrecognized meta RT message: rt"));
    EXPECT_TRUE(log.contains("Subscribed to meta RT topic"));
}

TEST_F(TransmissionThreadTest, ReportsConnectionFailedWhenTheBrokerStaysAwayBeyondTheTimeOut) {
    const uint16_t nobody = freePort();
    EngineTest::LogCapture log;
    {
        // A time-out of one second, with a port where nobody listens, so each attempt is refused
        // until the time is up.
        Transmission t(1);
        t.connect(nobody);
        EXPECT_TRUE(FenloTest::WaitUntil([&] { return t.connectionFailures == 1; }, 5s));
        EXPECT_TRUE(FenloTest::WaitUntil([&] { return t.thread->state() == TransmissionThread::IDLE; }));
    }
    EXPECT_TRUE(log.contains("Unable to connect to mqtt://user@127.0.0.1:" + std::to_string(nobody) +
                             "/ (have been trying for 1 seconds)"));
}

TEST_F(TransmissionThreadTest, StopsConnectAttemptsWhenACommandArrives) {
    Transmission t(30);
    t.connect(freePort());
    ASSERT_TRUE(FenloTest::WaitUntil([&] { return t.thread->state() == TransmissionThread::CONNECTING; }));
    const auto asked = std::chrono::steady_clock::now();
    t.thread->disconnect();
    // Far shorter than the time-out of 30 seconds given above, so reaching IDLE in time means the
    // command ended the attempts. Giving up on command is not reported as a failure.
    EXPECT_TRUE(FenloTest::WaitUntil([&] { return t.thread->state() == TransmissionThread::IDLE; }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    EXPECT_EQ(t.connectionFailures, 0);
}

TEST_F(TransmissionThreadTest, ConnectsWithTlsCheckedAgainstTheCaFile) {
    Certificates certificates(dir.path);
    Broker broker(dir.path, &certificates);
    Subscriber subscriber(broker.plainPort);
    EngineTest::LogCapture log;
    {
        Transmission t;
        // The host has to be a name the certificate carries, and the CA file the one that signed
        // it. The subscriber uses the plain port and needs neither.
        t.connect(broker.port, "localhost", certificates.ca);
        EXPECT_TRUE(subscriber.waitFor(kMetaTopic, kConnectMessage));
        EXPECT_TRUE(t.waitConnected());
    }
    EXPECT_TRUE(log.contains(
        "Connected to logging server at mqtts://user@localhost:" + std::to_string(broker.port) + "/"));
    EXPECT_FALSE(log.contains(kPassword));
}

TEST_F(TransmissionThreadTest, NeverConnectsWithoutTlsWhenTheCaFileIsMissingAndReportsAFailedConnect) {
    FenloTest::PlainListener listener;
    EngineTest::LogCapture log;
    {
        Transmission t;
        t.connect(listener.port, "127.0.0.1", dir.path + "/fenlo.ttr");
        // Reported well within the connect time-out of 30 seconds: a missing CA file ends the
        // attempt instead of being retried.
        EXPECT_TRUE(FenloTest::WaitUntil([&] { return t.connectionFailures == 1; }, 5s));
        // The listener would take a plain connection, so its silence shows that the thread did not
        // fall back to one.
        EXPECT_FALSE(listener.connected(500ms));
    }
    EXPECT_TRUE(log.contains("Transmission thread could not use TLS; "));
    EXPECT_TRUE(log.contains("(CA file " + dir.path + "/fenlo.ttr: No such file or directory)"));
    EXPECT_FALSE(log.contains(kPassword));
}

// The points of an unacknowledged publish are marked read in the storage already; when the library
// resends it on the same client, the thread must not send it once more.
TEST_F(TransmissionThreadTest, LetsTheSameClientResendItsUnacknowledgedPointsOnce) {
    Broker broker(dir.path);
    Subscriber subscriber(broker.plainPort);
    Relay relay(broker.port);
    Transmission t;
    t.connect(relay.port());
    ASSERT_TRUE(t.waitConnected());
    t.pushHistorical(3);
    ASSERT_TRUE(FenloTest::WaitUntil([&] { return historicalValues(subscriber).size() == 3; }));

    // From here on the publish leaves the thread but does not reach the broker, so the points 4 to
    // 6 stay unacknowledged.
    relay.swallow(true);
    t.pushHistorical(3);
    ASSERT_TRUE(FenloTest::WaitUntil([&] { return relay.swallowed() > 0; }));
    relay.cut();
    {
        const int probe = connectTo(relay.port());
        EXPECT_LT(probe, 0) << "the relay refuses while cut";
        if (probe >= 0) {
            close(probe);
        }
    }
    // Turned off while still cut, so that the next connection gets through whole from its first
    // byte.
    relay.swallow(false);
    // Points 7 to 9 arrive while there is no connection and have to come after the resent ones.
    t.pushHistorical(3);
    std::this_thread::sleep_for(300ms);  // a few refused attempts
    relay.restore();

    // Waits for at least nine, so that a duplicate fails in the comparison below, which prints the
    // values, and not as a time-out here.
    ASSERT_TRUE(FenloTest::WaitUntil([&] { return historicalValues(subscriber).size() >= 9; }));
    std::this_thread::sleep_for(300ms);  // room for a duplicate to show
    EXPECT_EQ(historicalValues(subscriber), oneTo(9));
    // The outage is shorter than the connect time-out, so it must pass without a report.
    EXPECT_EQ(t.connectionFailures, 0);
}

// Delivery is not one round trip per message: the alarms and the stored points of a round go out
// before the first acknowledgement, and those the broker never got are sent again, in order, once.
TEST_F(TransmissionThreadTest, KeepsSeveralAcknowledgedPublishesInFlight) {
    Broker broker(dir.path);
    Subscriber subscriber(broker.plainPort);
    Relay relay(broker.port);
    Transmission t;
    t.connect(relay.port());
    ASSERT_TRUE(t.waitConnected());

    relay.swallow(true);
    t.pushRealTimeAndAlarm(2000000);
    t.pushHistorical(3);
    // While everything is swallowed no acknowledgement can arrive, so seeing both topics shows
    // that the second publish did not wait for the first.
    EXPECT_TRUE(FenloTest::WaitUntil([&] {
        return relay.swallowedContains(topicOf("alarm", "d1")) &&
               relay.swallowedContains(topicOf("hist", "d1"));
    }));
    relay.swallow(false);
    relay.cut();
    relay.restore();
    ASSERT_TRUE(FenloTest::WaitUntil([&] { return historicalValues(subscriber).size() >= 3; }));
    ASSERT_TRUE(FenloTest::WaitUntil([&] { return subscriber.on(topicOf("alarm", "d1")).size() >= 1; }));
    std::this_thread::sleep_for(300ms);  // room for a duplicate to show
    EXPECT_EQ(historicalValues(subscriber), oneTo(3));
    EXPECT_EQ(subscriber.on(topicOf("alarm", "d1")).size(), 1u);
}

// The next message of a device's stored points starts where the acknowledged one ended: while one is
// unacknowledged no second one goes, though the window has room, so none is sent twice.
TEST_F(TransmissionThreadTest, SendsADevicesStoredPointsOneMessageAtATime) {
    Broker broker(dir.path);
    Subscriber subscriber(broker.plainPort);
    Relay relay(broker.port);
    Transmission t;
    t.connect(relay.port());
    ASSERT_TRUE(t.waitConnected());

    relay.swallow(true);
    // Five rounds of 13 make 65 stored points, more than the first message can take along.
    for (int i = 0; i < 5; ++i) {
        t.pushHistorical(13);  // a round takes at most half the room of the historical output
    }
    ASSERT_TRUE(FenloTest::WaitUntil([&] { return relay.swallowedContains(topicOf("hist", "d1")); }));
    std::this_thread::sleep_for(300ms);  // room for a second message to show
    // A topic stands once in each publish, so its count is the number of messages sent.
    EXPECT_EQ(relay.swallowedCount(topicOf("hist", "d1")), 1u);
    relay.swallow(false);
    relay.cut();
    relay.restore();
    ASSERT_TRUE(FenloTest::WaitUntil([&] { return historicalValues(subscriber).size() >= 65; }));
    std::this_thread::sleep_for(300ms);  // room for a duplicate to show
    EXPECT_EQ(historicalValues(subscriber), oneTo(65));
}

// The broker goes down with a publish unacknowledged and stays down past the connect time-out; the
// steward's next connect brings a new client that sends that publish first, then the rest.
TEST_F(TransmissionThreadTest, DeliversStoredPointsInOrderOnceAfterABrokerRestart) {
    Broker broker(dir.path);
    auto subscriber = std::make_unique<Subscriber>(broker.plainPort);
    Relay relay(broker.port);
    Transmission t(1);
    t.connect(relay.port());
    ASSERT_TRUE(t.waitConnected());
    t.pushHistorical(5);
    ASSERT_TRUE(FenloTest::WaitUntil([&] { return historicalValues(*subscriber).size() == 5; }));

    // Points 6 to 8 are sent but lost on the way, and 9 to 12 are stored after the broker has
    // died. The time-out of one second then makes the thread give up and go IDLE.
    relay.swallow(true);
    t.pushHistorical(3);
    ASSERT_TRUE(FenloTest::WaitUntil([&] { return relay.swallowed() > 0; }));
    broker.kill();
    t.pushHistorical(4);
    ASSERT_TRUE(FenloTest::WaitUntil([&] { return t.connectionFailures == 1; }));
    ASSERT_TRUE(FenloTest::WaitUntil([&] { return t.thread->state() == TransmissionThread::IDLE; }));

    relay.swallow(false);
    broker.start();
    // Subscribed before the thread connects again, so it sees the first message of the new
    // connection.
    Subscriber after(broker.plainPort);
    t.connect(relay.port());
    // Three unacknowledged and four stored points make seven.
    ASSERT_TRUE(FenloTest::WaitUntil([&] { return historicalValues(after).size() >= 7; }));
    std::this_thread::sleep_for(300ms);  // room for a duplicate to show
    std::vector<int> all = historicalValues(*subscriber);
    // The first subscriber also comes back after the restart and may record later points a second
    // time. Its first five, received before the outage, are kept and the rest is taken from the
    // new one.
    all.resize(5);
    for (int v : historicalValues(after)) {
        all.push_back(v);
    }
    EXPECT_EQ(all, oneTo(12));
}

// A message the library refuses for good, or a kind without a topic, never holds up the rest.
TEST_F(TransmissionThreadTest, GoesOnPastAMessageThatCanNeverBePublished) {
    struct Case {
        const char* name;
        std::string alarmTopic;
        std::string logged;
    };
    // MQTT does not allow wildcards in a topic to publish on, so the second case can never succeed
    // however often it is tried.
    const std::vector<Case> cases = {
        {"no alarm topic", "", "Transmission thread has no topic for alarms; not sending them"},
        {"a wildcard in the topic", "data/{agentId}/{deviceId}/alarm/#",
         "Transmission thread dropped a message with 1 alarms of device d1: cannot publish on "
         "data/agent-1/d1/alarm/#"},
    };
    for (const Case& c : cases) {
        Broker broker(dir.path);
        Subscriber subscriber(broker.plainPort);
        EngineTest::LogCapture log;
        Transmission t;
        t.connect(broker.port, "127.0.0.1", "", c.alarmTopic);
        ASSERT_TRUE(t.waitConnected()) << c.name;
        // The alarm comes in a round before the stored points, so a thread that stuck to it would
        // not deliver them.
        t.pushRealTimeAndAlarm(2000000);
        t.pushHistorical(3);
        EXPECT_TRUE(FenloTest::WaitUntil([&] { return historicalValues(subscriber).size() == 3; })) << c.name;
        // A second round shows that the thread keeps going and does not log the same problem
        // again.
        t.pushHistorical(2);
        EXPECT_TRUE(FenloTest::WaitUntil([&] { return historicalValues(subscriber).size() == 5; })) << c.name;
        EXPECT_EQ(historicalValues(subscriber), oneTo(5)) << c.name;
        EXPECT_TRUE(log.contains(c.logged)) << c.name << "\n" << log.text();
        const std::string text = log.text();
        // The first and the last place of the text are the same when it occurs once.
        EXPECT_EQ(text.find(c.logged), text.rfind(c.logged)) << c.name << ": told once";
    }
}
